// The VM driver's share of a VM create: PrepareRootDisk from a cached raw base image, the
// seed image's Build, then Boot of tarno-fakehv until its API answers a ping. Each
// iteration is a new VM on a real state directory; the teardown is not timed.
//
//   cloudhv_create_bench --dir DIR --fakehv PATH [--iterations N] [--image-gib G]
//     [--image-data-mib M] [--disk-gb D]
//
// Prints one line per figure: p50, p90, p99 and max in milliseconds for the whole create,
// for its two parts, and for the outside commands alone (the same cp and truncate run
// directly), which is the floor the driver cannot go below on this machine.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/seed/seed.h"

#include "bench/fixtures/fixtures.h"
#include "internal/agent/cloudhv/cloudhv.h"
#include "internal/agent/exec/exec.h"
#include "internal/agent/pidfile/pidfile.h"
#include "internal/agent/state/state.h"

namespace tarno::bench {
namespace {

// The login user's key of the default cloud-init document in every seed.
constexpr const char* kBenchKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGXAtOi9gkGIEUkE3bU7T6Ayr9xpvLBRJX3QJYO5bB2h bench";

using Clock = std::chrono::steady_clock;

// GET ping over the API socket; true on 200.
bool Ping(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char req[] = "GET /api/v1/vmm.ping HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == sizeof req - 1) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      ok = n >= 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

// Waits until the API socket answers, woken by the socket's creation in `dir`.
void WaitForPing(int inotify, const std::string& socket) {
  while (!Ping(socket)) {
    pollfd p{inotify, POLLIN, 0};
    ::poll(&p, 1, 1);  // the socket appears, or it exists but listen() is a moment behind
    char buf[4096];
    while (::read(inotify, buf, sizeof buf) > 0) {
    }
  }
}

struct Figures {
  std::vector<double> ms;
  double At(double q) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Main(int argc, char** argv) {
  std::string dir, fakehv;
  int iterations = 50;
  int64_t image_gib = 1, data_mib = 32, disk_gb = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") dir = v;
    else if (k == "--fakehv") fakehv = v;
    else if (k == "--iterations") iterations = std::stoi(v);
    else if (k == "--image-gib") image_gib = std::stoll(v);
    else if (k == "--image-data-mib") data_mib = std::stoll(v);
    else if (k == "--disk-gb") disk_gb = std::stoll(v);
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 1;
    }
  }
  if (dir.empty() || fakehv.empty() || iterations < 1) {
    std::fprintf(stderr, "usage: %s --dir DIR --fakehv PATH [--iterations N]\n", argv[0]);
    return 1;
  }
  auto st = agent::state::Store::Open(dir + "/state");
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  const std::string firmware = dir + "/CLOUDHV.fd", image = st->ImagesDir() + "/base.raw";
  std::ofstream(firmware) << "firmware";
  MakeImage(image, image_gib, data_mib, 0600);
  ::setenv("FAKEHV_DIR", "", 1);  // no faults, no journal

  NoNetwork net;
  agent::cloudhv::Provisioner driver(*st, fakehv, firmware, agent::exec::HostRunner(), net);
  auto ctx = base::Context::Background();
  Figures total, prepare, seed, boot, floor;
  auto run = agent::exec::HostRunner();
  for (int i = 0; i < iterations; i++) {
    const std::string vm = fmt::format("{:08x}{:024x}", i, 0xbe4c4ull);
    agent::state::VMSpec spec;
    spec.VMID = vm;
    spec.VCPUs = 1;
    spec.MemMB = 512;
    spec.DiskGB = disk_gb;
    std::filesystem::create_directories(st->VMDir(vm));
    int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(inotify, st->VMDir(vm).c_str(), IN_CREATE);

    auto t0 = Clock::now();
    if (auto r = driver.PrepareRootDisk(ctx, spec, image); !r) {
      std::fprintf(stderr, "prepare: %s\n", r.error().c_str());
      return 1;
    }
    auto ts = Clock::now();
    agent::seed::Params params{.Hostname = fmt::format("bench-{}", i),
                               .SSHAuthorizedKey = kBenchKey,
                               .MAC = fmt::format("52:54:00:00:{:02x}:{:02x}", (i >> 8) & 0xff, i & 0xff)};
    if (auto r = agent::seed::Build(st->SeedPath(vm), params); !r) {
      std::fprintf(stderr, "seed: %s\n", r.error().c_str());
      return 1;
    }
    auto t1 = Clock::now();
    if (auto r = driver.Boot(ctx, vm, spec); !r) {
      std::fprintf(stderr, "boot: %s\n", r.error().c_str());
      return 1;
    }
    WaitForPing(inotify, st->SocketPath(vm));
    auto t2 = Clock::now();
    ::close(inotify);
    total.ms.push_back(Ms(t2 - t0));
    prepare.ms.push_back(Ms(ts - t0));
    seed.ms.push_back(Ms(t1 - ts));
    boot.ms.push_back(Ms(t2 - t1));

    // Untimed teardown; waits for the process so that hypervisors do not pile up.
    pid_t pid = agent::pidfile::Owned(st->VMDir(vm) + "/ch.pid", driver.bootID());
    int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (auto r = driver.Destroy(ctx, vm); !r) {
      std::fprintf(stderr, "destroy: %s\n", r.error().c_str());
      return 1;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, 10000);
      ::close(pidfd);
    }
    std::filesystem::remove_all(st->VMDir(vm));

    const std::string copy = dir + "/floor.raw";
    auto f0 = Clock::now();
    if (!run(ctx, "cp", {"--reflink=auto", image, copy}).status ||
        !run(ctx, "truncate", {"-s", fmt::format("{}G", disk_gb), copy}).status) {
      std::fprintf(stderr, "floor: cp or truncate failed\n");
      return 1;
    }
    floor.ms.push_back(Ms(Clock::now() - f0));
    std::filesystem::remove(copy);
  }
  std::printf("iterations: %d  image: %lld GiB sparse holding %lld MiB  disk: %lld GiB\n",
              iterations, static_cast<long long>(image_gib), static_cast<long long>(data_mib),
              static_cast<long long>(disk_gb));
  for (auto& [name, f] : {std::pair<const char*, Figures*>{"create (prepare + seed + boot to ping)", &total},
                          {"  PrepareRootDisk", &prepare},
                          {"  seed Build", &seed},
                          {"  Boot until ping answers", &boot},
                          {"cp and truncate alone", &floor}}) {
    std::printf("%-34s p50 %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", name,
                f->At(0.5), f->At(0.9), f->At(0.99), f->At(1.0));
  }
  std::printf("target: create p50 <= 60 ms: %s\n", total.At(0.5) <= 60 ? "met" : "MISSED");
  return 0;
}

}  // namespace
}  // namespace tarno::bench

int main(int argc, char** argv) { return tarno::bench::Main(argc, argv); }
