#include "internal/agent/reconcile/reconcile_testutil.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/version/version.h"

namespace tarno::agent::reconcile::testutil {

namespace fs = std::filesystem;

// ---- Gate

void Gate::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
}

void Gate::Open() {
  {
    std::lock_guard l(mu_);
    closed_ = false;
  }
  cv_.notify_all();
}

base::Status Gate::Wait(const base::Context& ctx) {
  // Registered before mu_ is taken, because the callback locks mu_ itself. Its empty locked block
  // closes a gap: without it, the context could end after the waiter has checked the condition but
  // before it sleeps, and the notification would be lost.
  auto wake = ctx.OnDone([this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  // Counts arrivals, not current waiters: an open gate counts them too, and neither Open nor Close
  // resets the number. After two creates have passed, WaitArrived(3) waits for one more.
  ++arrived_;
  cv_.notify_all();
  cv_.wait(l, [&] { return !closed_ || ctx.Done(); });
  // Still closed here means that the context ended the wait. If the gate is open, the call
  // succeeds even when the context has ended as well.
  if (closed_) return base::Fail(*ctx.Err());
  return {};
}

bool Gate::WaitArrived(int n) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kWait, [&] { return arrived_ >= n; });
}

// ---- FakeProvisioner

struct FakeProvisioner::Active {
  // Counts the calls in progress for its lifetime and raises the recorded maximum. A failed
  // exchange loads the current maximum into `seen`, so with now = 2 the loop stops once another
  // thread has stored 2 or more and never lowers the value.
  explicit Active(FakeProvisioner& p) : p(p) {
    int now = ++p.active_;
    int seen = p.max_active_.load();
    while (now > seen && !p.max_active_.compare_exchange_weak(seen, now)) {
    }
  }
  ~Active() { --p.active_; }
  FakeProvisioner& p;
};

// Sets the error for one operation on one VM until it is replaced; nullopt removes it. An empty
// `vm` sets the fallback that ErrorOf uses for VMs without an entry of their own.
void FakeProvisioner::Fail(const std::string& op, const std::string& vm,
                           std::optional<base::Error> err) {
  std::lock_guard l(mu_);
  if (err) {
    errors_.insert_or_assign({op, vm}, *err);
  } else {
    errors_.erase({op, vm});
  }
}

// The VM stops running without a recorded call, while its last booted spec stays readable through
// Booted.
void FakeProvisioner::Crash(const std::string& vm) {
  std::lock_guard l(mu_);
  running_.erase(vm);
}

void FakeProvisioner::SetAddress(const std::string& vm, std::string ip, std::string networkIP) {
  std::lock_guard l(mu_);
  addrs_[vm] = {std::move(ip), std::move(networkIP)};
}

void FakeProvisioner::SetFailureReason(const std::string& vm, std::string reason) {
  std::lock_guard l(mu_);
  reasons_[vm] = std::move(reason);
}

std::vector<std::string> FakeProvisioner::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

int FakeProvisioner::Count(const std::string& op, const std::string& vm) const {
  std::lock_guard l(mu_);
  // Compares whole entries. Without a VM this finds calls logged by bare name, such as
  // "Preflight"; "Boot" alone does not match "Boot <id>".
  std::string want = vm.empty() ? op : op + " " + vm;
  int n = 0;
  for (const auto& c : calls_) n += c == want;
  return n;
}

std::optional<state::VMSpec> FakeProvisioner::Booted(const std::string& vm) const {
  std::lock_guard l(mu_);
  auto it = booted_.find(vm);
  if (it == booted_.end()) return std::nullopt;
  return it->second;
}

bool FakeProvisioner::IsRunning(const std::string& vm) const {
  std::lock_guard l(mu_);
  return running_.contains(vm);
}

std::optional<base::Error> FakeProvisioner::ErrorOf(const std::string& op,
                                                    const std::string& vm) const {
  std::lock_guard l(mu_);
  // The VM's own error goes before the one set for the whole operation.
  if (auto it = errors_.find({op, vm}); it != errors_.end()) return it->second;
  if (auto it = errors_.find({op, ""}); it != errors_.end()) return it->second;
  return std::nullopt;
}

void FakeProvisioner::Record(std::string call) {
  std::lock_guard l(mu_);
  calls_.push_back(std::move(call));
}

std::string FakeProvisioner::Address(const std::string& vmID) {
  std::lock_guard l(mu_);
  auto it = addrs_.find(vmID);
  return it == addrs_.end() ? "" : it->second.first;
}

std::string FakeProvisioner::NetworkAddress(const std::string& vmID) {
  std::lock_guard l(mu_);
  auto it = addrs_.find(vmID);
  return it == addrs_.end() ? "" : it->second.second;
}

base::Status FakeProvisioner::Boot(const base::Context& ctx, const std::string& vmID,
                                   const state::VMSpec& spec) {
  // Logged before the gate, so a test can see a boot that is still held there. The error is looked
  // up after the gate, so one set during the hold still applies. ErrorOf and Record lock mu_
  // themselves, hence the lock here comes last.
  Record("Boot " + vmID);
  if (auto st = boot_gate.Wait(ctx); !st) return st;
  if (auto err = ErrorOf("Boot", vmID)) return base::Fail(*err);
  std::lock_guard l(mu_);
  running_.insert(vmID);
  booted_.insert_or_assign(vmID, spec);
  return {};
}

base::Status FakeProvisioner::Destroy(const base::Context&, const std::string& vmID) {
  Record("Destroy " + vmID);
  // A failed destroy leaves the VM running, so a later attempt finds it unchanged.
  if (auto err = ErrorOf("Destroy", vmID)) return base::Fail(*err);
  std::lock_guard l(mu_);
  running_.erase(vmID);
  return {};
}

std::string FakeProvisioner::FailureReason(const std::string& vmID) {
  std::lock_guard l(mu_);
  auto it = reasons_.find(vmID);
  return it == reasons_.end() ? "" : it->second;
}

base::Status FakeProvisioner::Preflight(const base::Context& ctx) {
  Record("Preflight");
  if (auto st = preflight_gate.Wait(ctx); !st) return st;
  if (auto err = ErrorOf("Preflight", "")) return base::Fail(*err);
  return {};
}

base::Status FakeProvisioner::PrepareRootDisk(const base::Context& ctx, const state::VMSpec& spec,
                                              const std::string&) {
  // Comes before the gate so that calls held there count as overlapping.
  Active a(*this);
  Record("PrepareRootDisk " + spec.VMID);
  if (auto st = prepare_gate.Wait(ctx); !st) return st;
  if (auto err = ErrorOf("PrepareRootDisk", spec.VMID)) return base::Fail(*err);
  return {};
}

bool FakeProvisioner::Running(const std::string& vmID) {
  std::lock_guard l(mu_);
  return running_.contains(vmID);
}

base::Status FakeProvisioner::Shutdown(const base::Context&, const std::string& vmID) {
  Record("Shutdown " + vmID);
  if (auto err = ErrorOf("Shutdown", vmID)) return base::Fail(*err);
  std::lock_guard l(mu_);
  // The guest is off as soon as the call returns; a test that needs a guest ignoring the request
  // has to set an error.
  running_.erase(vmID);
  return {};
}

// ---- FakeHooks

ImagesFunc FakeHooks::Images() {
  return [this](const base::Context& ctx, const std::string&, const std::string&,
                Progress progress) -> base::Result<std::string> {
    {
      // Released before the gate. Held across it, mu_ would block ImageCalls and the other
      // downloads that should arrive at the gate.
      std::lock_guard l(mu_);
      ++image_calls_;
      last_progress_ = progress;
    }
    if (auto st = images_gate.Wait(ctx); !st) return base::Fail(st.error());
    std::lock_guard l(mu_);
    if (images_err_) return base::Fail(*images_err_);
    return base_image_;
  };
}

SeedFunc FakeHooks::Seed() {
  return [this](const std::string& path, const SeedParams& p) -> base::Status {
    {
      std::lock_guard l(mu_);
      // Kept even when the hook then fails, so SeedOf also shows the parameters of a failed
      // attempt. A later call with the same InstanceID replaces them.
      seeds_.insert_or_assign(p.InstanceID, p);
      if (seed_err_) return base::Fail(*seed_err_);
    }
    std::ofstream(path) << "seed of " << p.InstanceID;
    return {};
  };
}

HostKeyFunc FakeHooks::HostKey() {
  return [this](const std::string& path) -> base::Result<state::HostKey> {
    base::Duration delay;
    std::optional<base::Error> err;
    {
      // Copies the settings so that mu_ is free during the delay; a change made meanwhile affects
      // the next call.
      std::lock_guard l(mu_);
      delay = hostkey_delay_;
      err = hostkey_err_;
    }
    // The hook has no context: a pass that times out here learns it only afterwards.
    if (delay.count() > 0) base::Context::Background().WithTimeout(delay).Wait();
    if (err) return base::Fail(*err);
    return state::LoadOrCreateHostKey(path);
  };
}

void FakeHooks::FailImages(std::optional<base::Error> err) {
  std::lock_guard l(mu_);
  images_err_ = std::move(err);
}

void FakeHooks::FailSeed(std::optional<base::Error> err) {
  std::lock_guard l(mu_);
  seed_err_ = std::move(err);
}

void FakeHooks::FailHostKey(std::optional<base::Error> err) {
  std::lock_guard l(mu_);
  hostkey_err_ = std::move(err);
}

void FakeHooks::DelayHostKey(base::Duration d) {
  std::lock_guard l(mu_);
  hostkey_delay_ = d;
}

int FakeHooks::ImageCalls() const {
  std::lock_guard l(mu_);
  return image_calls_;
}

Progress FakeHooks::LastProgress() const {
  std::lock_guard l(mu_);
  return last_progress_;
}

std::optional<SeedParams> FakeHooks::SeedOf(const std::string& vm) const {
  std::lock_guard l(mu_);
  auto it = seeds_.find(vm);
  if (it == seeds_.end()) return std::nullopt;
  return it->second;
}

// ---- PassCounter

std::function<void(const std::string&)> PassCounter::Hook() {
  return [this](const std::string& vm) {
    {
      std::lock_guard l(mu_);
      ++counts_[vm];
    }
    cv_.notify_all();
  };
}

int PassCounter::Of(const std::string& vm) {
  std::lock_guard l(mu_);
  // An id with no finished pass gets a zero entry here, which is why this method is not const.
  return counts_[vm];
}

bool PassCounter::Wait(const std::string& vm, int n) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kWait, [&] { return counts_[vm] >= n; });
}

pb::Report PassCounter::StepAndWait(Engine& eng, const state::Store& st, const pb::Snapshot& snap) {
  std::set<std::string> ids;
  for (const auto& v : snap.vms()) ids.insert(v.vm_id());
  // VMs with a record but no longer in the snapshot get a pass too, the one that reaps them, so
  // they are waited for as well.
  if (auto recs = st.LoadVMs()) {
    for (const auto& [id, rec] : *recs) ids.insert(id);
  }
  std::map<std::string, int> before;
  {
    // Read before Step, since a fast pass may end before Step returns. A VM at 2 must reach 3. Any
    // pass ending after this point counts, so passes of an earlier Step should have ended by now.
    std::lock_guard l(mu_);
    for (const auto& id : ids) before[id] = counts_[id];
  }
  pb::Report rep = eng.Step(base::Context::Background(), snap);
  std::unique_lock l(mu_);
  bool ok = cv_.wait_for(l, kWait, [&] {
    for (const auto& [id, n] : before) {
      if (counts_[id] <= n) return false;
    }
    return true;
  });
  EXPECT_TRUE(ok) << "passes did not end";
  return rep;
}

pb::Report PassCounter::Pass(Engine& eng, const state::Store& st, const pb::Snapshot& snap) {
  pb::Report r = StepAndWait(eng, st, snap);
  // Step's report was built before the passes ended. The VM and quarantine lists are therefore
  // taken from Results, while the remaining fields stay as Step gave them.
  pb::Report results = eng.Results();
  r.clear_vms();
  r.clear_quarantined();
  r.mutable_vms()->Swap(results.mutable_vms());
  r.mutable_quarantined()->Swap(results.mutable_quarantined());
  return r;
}

// ---- EngineTest

void EngineTest::SetUp() {
  // The process id and test name keep tests running in parallel processes out of each other's
  // directories.
  dir_ = fs::temp_directory_path() /
         fmt::format("tarno-reconcile-{}-{}", ::getpid(),
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir_);
  auto st = state::Store::Open((dir_ / "state").string());
  ASSERT_TRUE(st) << st.error().Text();
  st_.emplace(*st);
  std::string base = (dir_ / "base.raw").string();
  std::ofstream(base) << "base image";
  hooks_ = std::make_unique<FakeHooks>(base);
  logger_ = std::make_unique<base::Logger>(
      [this](std::string_view line) {
        std::lock_guard l(mu_);
        logs_.emplace_back(line);
      },
      base::Level::Debug, clock_);
}

void EngineTest::TearDown() {
  // Nothing may hold a pass open while the engine shuts down.
  prov_.boot_gate.Open();
  prov_.prepare_gate.Open();
  prov_.preflight_gate.Open();
  hooks_->images_gate.Open();
  // The engine goes first, as its passes may still use the store and files under dir_.
  eng_.reset();
  fs::remove_all(dir_);
}

Config EngineTest::BaseConfig() {
  // The config holds pointers and callbacks into the fixture, so an engine built from it must not
  // outlive the fixture's members.
  Config c;
  c.St = &*st_;
  c.Prov = &prov_;
  c.Images = hooks_->Images();
  c.Seed = hooks_->Seed();
  c.HostKey = hooks_->HostKey();
  c.AgentVersion = "v1.2.0";
  // Read at each call, so SetBootID can simulate a host reboot without a new config.
  c.BootID = [this] {
    std::lock_guard l(mu_);
    return boot_id_;
  };
  c.Now = [this] { return clock_.Now(); };
  c.Logger = logger_.get();
  c.PassEnded = passes_.Hook();
  return c;
}

void EngineTest::NewEngine(Config cfg) {
  // The old engine is destroyed before the new one is built, so two never work on the same store.
  // Pass counts carry over.
  eng_.reset();
  // Must be read before cfg is moved from; Dispatches compares it with the snapshot's minimum
  // version.
  agent_version_ = cfg.AgentVersion;
  eng_ = std::make_unique<Engine>(std::move(cfg));
}

// Gives 32 hex digits with n in both parts: 1 becomes 00000001 followed by
// 000000000000000000000001. VM() builds the name from the first eight, so names differ as well.
std::string EngineTest::VMID(int n) { return fmt::format("{:08x}{:024x}", n, n); }
std::string EngineTest::VolumeID(int n) {
  return fmt::format("{:032x}", 0xf0000000u + unsigned(n));
}

pb::VMSpec EngineTest::VM(const std::string& id, const std::string& power) {
  pb::VMSpec v;
  v.set_vm_id(id);
  v.set_name("vm-" + id.substr(0, 8));
  v.set_image_url("http://images.test/base.img");
  v.set_image_sha256(std::string(64, 'a'));
  v.set_cloud_init("#cloud-config\n");
  v.set_ssh_authorized_key("ssh-ed25519 AAAA user");
  v.set_vcpus(1);
  v.set_mem_mb(512);
  v.set_disk_gb(1);
  v.set_power_state(power);
  return v;
}

pb::Snapshot EngineTest::Snap(uint64_t epoch, std::vector<pb::VMSpec> vms) {
  pb::Snapshot s;
  s.set_epoch(epoch);
  for (auto& v : vms) *s.add_vms() = std::move(v);
  return s;
}

bool EngineTest::Dispatches(const pb::Snapshot& snap) {
  // A fenced or refused snapshot dispatches nothing.
  return snap.epoch() >= st_->Epoch() && (snap.min_agent_version().empty() ||
                                          !version::Less(agent_version_, snap.min_agent_version()));
}

pb::Report EngineTest::StepAndWait(const pb::Snapshot& snap) {
  // Without passes to wait for, the counter would sit out kWait and fail the test. With stored
  // epoch 3, a snapshot of epoch 2 takes this way, while epoch 3 is dispatched again.
  if (!Dispatches(snap)) return eng_->Step(base::Context::Background(), snap);
  return passes_.StepAndWait(*eng_, *st_, snap);
}

pb::Report EngineTest::Pass(const pb::Snapshot& snap) {
  if (!Dispatches(snap)) return eng_->Step(base::Context::Background(), snap);
  return passes_.Pass(*eng_, *st_, snap);
}

// Steps the same snapshot repeatedly until the report fits or kWait is over. `pred` runs once more
// at the end, so it must give the same answer for the same report.
pb::Report EngineTest::WaitReport(const pb::Snapshot& snap,
                                  const std::function<bool(const pb::Report&)>& pred) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  pb::Report r = eng_->Step(base::Context::Background(), snap);
  while (!pred(r) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    r = eng_->Step(base::Context::Background(), snap);
  }
  EXPECT_TRUE(pred(r)) << "no such report: " << r.DebugString();
  return r;
}

// `n` is the total since the fixture was made, not a number of further passes.
bool EngineTest::WaitPasses(const std::string& vm, int n) { return passes_.Wait(vm, n); }

int EngineTest::Passes(const std::string& vm) { return passes_.Of(vm); }

std::optional<pb::VMStatus> EngineTest::VMOf(const pb::Report& r, const std::string& vm) {
  for (const auto& s : r.vms()) {
    if (s.vm_id() == vm) return s;
  }
  return std::nullopt;
}

std::optional<pb::QuarantinedVM> EngineTest::QuarantinedOf(const pb::Report& r,
                                                           const std::string& vm) {
  for (const auto& q : r.quarantined()) {
    if (q.vm_id() == vm) return q;
  }
  return std::nullopt;
}

std::optional<pb::VolumeStatus> EngineTest::VolumeOf(const pb::Report& r, const std::string& id) {
  for (const auto& v : r.volumes()) {
    if (v.volume_id() == id) return v;
  }
  return std::nullopt;
}

std::optional<state::Record> EngineTest::RecordOf(const std::string& vm) {
  // A read error fails the test, while a missing record is a plain nullopt that tests may expect.
  auto got = st_->Get(vm);
  EXPECT_TRUE(got) << got.error().Text();
  return got ? *got : std::nullopt;
}

void EngineTest::SetBootID(std::string id) {
  std::lock_guard l(mu_);
  boot_id_ = std::move(id);
}

int EngineTest::Logged(const std::string& text) {
  std::lock_guard l(mu_);
  int n = 0;
  // Counts matching lines; a line containing the text twice adds one.
  for (const auto& line : logs_) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace tarno::agent::reconcile::testutil
