// The reconcile engine's Step, two figures:
//   - create: Step with one new VM desired running until its pass reports it "running" and
//     "ready": the image a cache hit (a sparse raw image of --image-gib GiB holding
//     --image-data-mib MiB), the root disk made by the real driver (cp and truncate), a
//     seed file, the boot of tarno-fakehv, every record flushed to disk. One VM per
//     iteration on a real state directory; the teardown is not timed.
//   - idle: Step itself (the call, not the passes it starts) with --idle-vms recorded VMs
//     that are created and stopped on request, so that their passes change nothing. The
//     passes of one step end before the next step is timed, as the 10-second tick allows.
//
//   reconcile_step_bench --dir DIR --fakehv PATH [--iterations N] [--idle-vms M]
//     [--image-gib G] [--image-data-mib D]
//
// Prints p50, p90, p99 and max in milliseconds for each figure, the idle Step's processor
// time on the calling thread beside its wall time, and whether each target is met (create
// p50 <= 100 ms, idle p99 <= 50 ms).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/fixtures/fixtures.h"
#include "internal/agent/cloudhv/cloudhv.h"
#include "internal/agent/exec/exec.h"
#include "internal/agent/imagecache/cache.h"
#include "internal/agent/pidfile/pidfile.h"
#include "internal/agent/reconcile/engine.h"
#include "internal/agent/state/state.h"
#include "internal/base/clock.h"

namespace tarno::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Passes ended, in all and per VM, and the wait for a number of them.
class PassCount {
 public:
  void Ended(const std::string&) {
    {
      std::lock_guard l(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  uint64_t Now() {
    std::lock_guard l(mu_);
    return n_;
  }
  void WaitFor(uint64_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t n_ = 0;
};

struct Figures {
  std::vector<double> ms;
  double At(double q) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  }
  void Print(const char* name) {
    std::printf("%-36s p50 %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", name, At(0.5),
                At(0.9), At(0.99), At(1.0));
  }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The calling thread's processor time in milliseconds: what a step itself costs, apart from
// the waits a loaded machine adds to its wall time.
double ThreadCPUMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

pb::VMSpec Wire(const std::string& id, const std::string& sha, const std::string& power) {
  pb::VMSpec v;
  v.set_vm_id(id);
  v.set_name("bench");
  v.set_image_url("http://images.invalid/base.img");  // a cache hit: never fetched
  v.set_image_sha256(sha);
  v.set_vcpus(1);
  v.set_mem_mb(512);
  v.set_disk_gb(10);
  v.set_power_state(power);
  return v;
}

int Main(int argc, char** argv) {
  std::string dir, fakehv;
  int iterations = 50, idle_vms = 1000;
  int64_t image_gib = 1, data_mib = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") dir = v;
    else if (k == "--fakehv") fakehv = v;
    else if (k == "--iterations") iterations = std::stoi(v);
    else if (k == "--idle-vms") idle_vms = std::stoi(v);
    else if (k == "--image-gib") image_gib = std::stoll(v);
    else if (k == "--image-data-mib") data_mib = std::stoll(v);
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 1;
    }
  }
  if (dir.empty() || fakehv.empty() || iterations < 1 || idle_vms < 1) {
    std::fprintf(stderr, "usage: %s --dir DIR --fakehv PATH [--iterations N]\n", argv[0]);
    return 1;
  }
  auto st = agent::state::Store::Open(dir + "/state");
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  const std::string firmware = dir + "/CLOUDHV.fd", sha(64, 'b');
  std::ofstream(firmware) << "firmware";
  MakeImage(st->ImagesDir() + "/" + sha + ".raw", image_gib, data_mib, 0644);
  ::setenv("FAKEHV_DIR", "", 1);  // no faults, no journal

  NoNetwork net;
  agent::cloudhv::Provisioner driver(*st, fakehv, firmware, agent::exec::HostRunner(), net);
  driver.bootID = [] { return std::string("bench-boot"); };
  agent::imagecache::Cache cache(st->ImagesDir());
  PassCount passes;
  agent::reconcile::Config cfg;
  cfg.St = &*st;
  cfg.Prov = &driver;
  cfg.Images = [&cache](const base::Context& ctx, const std::string& url, const std::string& s,
                        agent::reconcile::Progress p) { return cache.Ensure(ctx, url, s, p); };
  // The seed image is another package's share: an empty file stands in for it.
  cfg.Seed = [](const std::string& path, const agent::reconcile::SeedParams&) -> base::Status {
    std::ofstream(path) << "";
    return {};
  };
  cfg.HostKey = agent::state::LoadOrCreateHostKey;
  cfg.AgentVersion = "v1.0.0";
  cfg.BootID = [] { return std::string("bench-boot"); };
  cfg.Now = [] { return base::SystemClock().Now(); };
  cfg.PassEnded = [&passes](const std::string& vm) { passes.Ended(vm); };
  agent::reconcile::Engine engine(cfg);
  auto ctx = base::Context::Background();
  uint64_t epoch = 0;

  // Create: one new VM per iteration, from Step until its pass has ended "ready".
  Figures create;
  for (int i = 0; i < iterations; i++) {
    const std::string vm = fmt::format("{:08x}{:024x}", i, 0xc4ea7eull);
    pb::Snapshot snap;
    snap.set_epoch(++epoch);
    *snap.add_vms() = Wire(vm, sha, "running");
    const uint64_t before = passes.Now();
    auto t0 = Clock::now();
    (void)engine.Step(ctx, snap);
    passes.WaitFor(before + 1);
    auto t1 = Clock::now();
    pb::Report r = engine.Results();
    bool ready = false;
    for (const auto& s : r.vms()) {
      ready = ready || (s.vm_id() == vm && s.phase() == "ready" && s.power_state() == "running");
    }
    if (!ready) {
      std::fprintf(stderr, "create: %s\n", r.DebugString().c_str());
      return 1;
    }
    create.ms.push_back(Ms(t1 - t0));
    // Untimed teardown: the VM leaves the snapshot and is destroyed at once.
    if (auto d = driver.Destroy(ctx, vm); !d) {
      std::fprintf(stderr, "destroy: %s\n", d.error().c_str());
      return 1;
    }
    (void)st->DeleteVM(vm);
    pb::Snapshot empty;
    empty.set_epoch(++epoch);
    (void)engine.Step(ctx, empty);  // forgets the idle worker
  }

  // Idle: recorded VMs, created and stopped on request under this boot.
  std::vector<pb::VMSpec> idle;
  for (int i = 0; i < idle_vms; i++) {
    const std::string vm = fmt::format("{:08x}{:024x}", i, 0x1d1eull);
    pb::VMSpec w = Wire(vm, sha, "stopped");
    agent::state::Record rec;
    rec.Spec.VMID = vm;
    rec.Spec.Name = w.name();
    rec.Spec.ImageURL = w.image_url();
    rec.Spec.ImageSHA256 = sha;
    rec.Spec.VCPUs = 1;
    rec.Spec.MemMB = 512;
    rec.Spec.DiskGB = 10;
    rec.BootID = "bench-boot";
    rec.StopRequested = true;
    rec.CreateAttempts = 1;
    if (auto s = st->SaveVM(rec); !s) {
      std::fprintf(stderr, "record: %s\n", s.error().c_str());
      return 1;
    }
    idle.push_back(std::move(w));
  }
  pb::Snapshot snap;
  for (auto& w : idle) *snap.add_vms() = w;
  Figures step, step_cpu;
  for (int i = 0; i < iterations + 1; i++) {
    snap.set_epoch(++epoch);
    const uint64_t before = passes.Now();
    const double c0 = ThreadCPUMs();
    auto t0 = Clock::now();
    pb::Report r = engine.Step(ctx, snap);
    auto t1 = Clock::now();
    const double c1 = ThreadCPUMs();
    passes.WaitFor(before + static_cast<uint64_t>(idle_vms));
    if (i == 0) continue;  // the first step starts every worker
    if (r.vms_size() != idle_vms) {
      std::fprintf(stderr, "idle: %d of %d VMs reported\n", r.vms_size(), idle_vms);
      return 1;
    }
    step.ms.push_back(Ms(t1 - t0));
    step_cpu.ms.push_back(c1 - c0);
  }

  std::printf("iterations: %d  image: %lld GiB sparse holding %lld MiB  idle VMs: %d\n",
              iterations, static_cast<long long>(image_gib), static_cast<long long>(data_mib),
              idle_vms);
  create.Print("create (Step to running and ready)");
  step.Print(fmt::format("Step with {} idle VMs", idle_vms).c_str());
  step_cpu.Print("  its processor time (calling thread)");
  std::printf("target: create p50 <= 100 ms: %s\n", create.At(0.5) <= 100 ? "met" : "MISSED");
  std::printf("target: idle Step p99 <= 50 ms: %s\n", step.At(0.99) <= 50 ? "met" : "MISSED");
  return 0;
}

}  // namespace
}  // namespace tarno::bench

int main(int argc, char** argv) { return tarno::bench::Main(argc, argv); }
