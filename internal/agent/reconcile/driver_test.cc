// The engine with the real VM driver, tarno-fakehv as the hypervisor, the real base-image
// cache downloading from a loopback HTTP server, and a recording network.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/cloudhv/cloudhv_testutil.h"
#include "internal/agent/imagecache/cache.h"
#include "internal/agent/imagecache/cache_testutil.h"
#include "internal/agent/pidfile/pidfile.h"
#include "internal/agent/reconcile/reconcile_testutil.h"
#include "internal/base/clock.h"
#include "internal/httpget/testserver_testutil.h"

namespace tarno::agent::reconcile {
namespace {

namespace fs = std::filesystem;
namespace fakehv = ::tarno::tools::fakehv;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Checks the engine where it meets real processes: a pass goes through the driver to a spawned
// hypervisor, and the tests judge it by the report, the pid file and the events that process logs.
// A report can be ready before the guest is, so the tests wait for an event before they use a pid,
// kill a process or count starts. The cache and the driver are made before the engine and torn
// down after it, because its worker threads call into both. Time for grace periods moves only when
// a test advances the fake clock.
class EngineDriverTest : public cloudhv::testutil::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    image_ = std::string(2 << 20, 'i');  // a raw image of 2 MiB
    server_.Route("/base.img", httpget::testutil::Reply::Body(200, image_));
    cache_ = std::make_unique<imagecache::Cache>(st_->ImagesDir());
    cache_->SweepTemps();
    driver_ = NewDriver("boot-1");
    NewEngine();
  }
  void TearDown() override {
    // Goes first: destroying the engine joins its workers, which may still be using the driver or
    // the cache.
    eng_.reset();
    driver_.reset();
    cache_.reset();
    DriverTest::TearDown();
  }

  // The old engine is destroyed before the new one is built, so two sets of workers never share
  // the state directory. The store, driver, cache and pass counter stay, which lets a second call
  // stand for an agent restart.
  void NewEngine() {
    eng_.reset();
    Config c;
    c.St = &*st_;
    c.Prov = driver_.get();
    c.Images = [this](const base::Context& ctx, const std::string& url, const std::string& sha,
                      Progress progress) {
      return cache_->Ensure(ctx, url, sha, std::move(progress));
    };
    // Until the seed builder is part of the agent: the fake hypervisor needs only the file.
    c.Seed = [](const std::string& path, const SeedParams&) -> base::Status {
      std::ofstream(path) << "";
      return {};
    };
    c.HostKey = state::LoadOrCreateHostKey;
    c.AgentVersion = "v1.0.0";
    // The same boot id as the driver gets and Pid checks against, so no test here looks like a
    // host reboot.
    c.BootID = [] { return std::string("boot-1"); };
    c.Now = [this] { return clock_.Now(); };
    c.PassEnded = passes_.Hook();
    eng_ = std::make_unique<Engine>(std::move(c));
  }

  pb::VMSpec VM(const std::string& id, const std::string& power = "running") {
    booted_.push_back(id);  // whatever runs at the end is destroyed
    pb::VMSpec v;
    v.set_vm_id(id);
    v.set_name("vm");
    v.set_image_url(server_.URL("/base.img"));
    // Taken from the bytes the server sends, so the requested hash and the download agree.
    v.set_image_sha256(imagecache::testutil::Sha256Hex(image_));
    v.set_vcpus(1);
    v.set_mem_mb(512);
    v.set_disk_gb(1);
    v.set_power_state(power);
    return v;
  }
  static pb::Snapshot Snap(uint64_t epoch, std::vector<pb::VMSpec> vms) {
    pb::Snapshot s;
    s.set_epoch(epoch);
    for (auto& v : vms) *s.add_vms() = std::move(v);
    return s;
  }
  pb::Report Pass(const pb::Snapshot& snap) { return passes_.Pass(*eng_, *st_, snap); }
  // An absent result means the report has no status for the VM, which is what the tombstone test
  // expects once its VM is quarantined.
  static std::optional<pb::VMStatus> VMOf(const pb::Report& r, const std::string& vm) {
    for (const auto& s : r.vms()) {
      if (s.vm_id() == vm) return s;
    }
    return std::nullopt;
  }
  pid_t Pid(const std::string& vm) { return pidfile::Owned(PidPath(vm), "boot-1"); }

  httpget::testutil::TestServer server_;
  std::string image_;
  std::unique_ptr<imagecache::Cache> cache_;
  std::unique_ptr<cloudhv::Provisioner> driver_;
  base::FakeClock clock_;
  testutil::PassCounter passes_;
  std::unique_ptr<Engine> eng_;
};

TEST_F(EngineDriverTest, CreatedRunningThenStoppedByThePowerButton) {
  const std::string vm = NewVMID();
  auto r = Pass(Snap(1, {VM(vm)}));
  ASSERT_TRUE(VMOf(r, vm));
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready") << VMOf(r, vm)->last_error();
  EXPECT_EQ(VMOf(r, vm)->power_state(), "running");
  ASSERT_TRUE(EventsOf(vm).WaitFor("ready", 10s));
  EXPECT_EQ(server_.Requests("/base.img"), 1);
  struct stat disk {};
  ASSERT_EQ(::stat(st_->DiskPath(vm).c_str(), &disk), 0);
  // The image is only 2 MiB, so a size of 1 GiB shows that the root disk was grown to the
  // requested disk_gb of 1.
  EXPECT_EQ(disk.st_size, int64_t{1} << 30);
  EXPECT_THAT(net_.Calls(), ::testing::Contains(HasSubstr("CreateTap " + vm)));
  // Kept while the VM runs, so that the exit of this very process can be awaited after the stop.
  const pid_t pid = Pid(vm);
  ASSERT_GT(pid, 0);

  r = Pass(Snap(2, {VM(vm, "stopped")}));
  EXPECT_EQ(VMOf(r, vm)->power_state(), "stopped");
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
  auto press = EventsOf(vm).WaitFor(
      [](const nlohmann::json& e) {
        return e.value("event", "") == "api" && e.value("path", "") == "/api/v1/vm.power-button";
      },
      10s);
  EXPECT_TRUE(press);
  EXPECT_TRUE(fakehv::testutil::WaitExit(pid, 10s));
  // A second pass over the same snapshot meets a VM that is already down, and must leave it so.
  r = Pass(Snap(2, {VM(vm, "stopped")}));
  EXPECT_EQ(VMOf(r, vm)->power_state(), "stopped");
  EXPECT_EQ(EventsOf(vm).Count("start"), 1);  // stopped on request: not booted again
}

TEST_F(EngineDriverTest, AKilledHypervisorIsBootedAgain) {
  const std::string vm = NewVMID();
  Pass(Snap(1, {VM(vm)}));
  ASSERT_TRUE(EventsOf(vm).WaitFor("ready", 10s));
  const pid_t pid = Pid(vm);
  // kill() with 0 or a negative pid would signal a whole group of processes, so a missing pid has
  // to end the test here.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Without this wait the next pass could still find the dying process and report it as running.
  ASSERT_TRUE(fakehv::testutil::WaitExit(pid, 10s));
  auto r = Pass(Snap(1, {VM(vm)}));
  EXPECT_EQ(VMOf(r, vm)->power_state(), "running");
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
  // The first boot already logged one "ready", so this wait has to look past it to see the second.
  ASSERT_TRUE(EventsOf(vm).WaitFor("ready", 10s, 1));
  EXPECT_NE(Pid(vm), pid);
}

// The driver does not wait for the guest: a hypervisor that refuses to boot is found gone by
// the next pass and started again; when that start fails, the status carries the error and
// the reason the hypervisor left in its log.
TEST_F(EngineDriverTest, AFailedBootCarriesTheHypervisorsReason) {
  const std::string vm = NewVMID();
  // Written before the first pass, so that the very first start meets the fault.
  fakehv::testutil::WriteFaults(fake_dir_, vm, {{"boot_error", "no bootable disk"}});
  Pass(Snap(1, {VM(vm)}));
  ASSERT_TRUE(EventsOf(vm).WaitFor("exit", 10s));
  // The restart now fails while attaching the network, before a new hypervisor could log anything;
  // the "no bootable disk" text in the status therefore comes from the first run.
  net_.create_error = base::Error("tap vmt-x is busy");
  auto r = Pass(Snap(1, {VM(vm)}));
  auto s = VMOf(r, vm);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase(), "failed");
  EXPECT_EQ(s->power_state(), "stopped");
  EXPECT_THAT(s->last_error(), HasSubstr("attach network " + vm + ": tap vmt-x is busy: "));
  EXPECT_THAT(s->last_error(), HasSubstr("Error booting VM: no bootable disk"));
  // "\x1b" starts a terminal colour sequence; the log text has to reach the status without any.
  EXPECT_EQ(s->last_error().find('\x1b'), std::string::npos);
}

TEST_F(EngineDriverTest, TombstonedIsQuarantinedDestroyedAndAcknowledged) {
  const std::string vm = NewVMID();
  Pass(Snap(1, {VM(vm)}));
  ASSERT_TRUE(EventsOf(vm).WaitFor("ready", 10s));
  const pid_t pid = Pid(vm);
  pb::VMSpec t = VM(vm);
  t.set_tombstoned(true);
  auto r = Pass(Snap(2, {t}));
  EXPECT_FALSE(VMOf(r, vm));
  ASSERT_EQ(r.quarantined_size(), 1);
  EXPECT_TRUE(fakehv::testutil::WaitExit(pid, 10s));  // powered off at the quarantine's start
  EXPECT_TRUE(fs::exists(st_->VMDir(vm)));
  // Equal to the default TombstoneGrace, which NewEngine leaves alone, so reaching the grace
  // exactly is enough to destroy the VM.
  clock_.Advance(5min);
  r = Pass(Snap(2, {t}));
  EXPECT_EQ(r.quarantined_size(), 0);
  EXPECT_FALSE(fs::exists(st_->VMDir(vm)));
  EXPECT_THAT(net_.Calls(), ::testing::Contains("DeleteTap " + vm));
  // A further Step is needed: each one lists the records before it dispatches, so the Step whose
  // pass destroys the VM still sees its record. Only a later one finds it gone and acknowledges
  // it.
  r = Pass(Snap(2, {t}));
  ASSERT_EQ(r.destroyed_size(), 1);
  EXPECT_EQ(r.destroyed(0), vm);
}

// A restarted agent finds the VM running and reports it without touching it.
TEST_F(EngineDriverTest, ANewEngineReportsTheRunningVMUntouched) {
  const std::string vm = NewVMID();
  Pass(Snap(1, {VM(vm)}));
  ASSERT_TRUE(EventsOf(vm).WaitFor("ready", 10s));
  const pid_t pid = Pid(vm);
  driver_ = NewDriver("boot-1");
  NewEngine();
  auto records = st_->LoadVMs();
  ASSERT_TRUE(records);
  // The capacity ledger lives in memory only, so it is refilled from the stored records before the
  // first Step can admit anything.
  eng_->SeedLedger(*records);
  auto r = Pass(Snap(2, {VM(vm)}));
  EXPECT_EQ(VMOf(r, vm)->power_state(), "running");
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
  // The same pid rules out a reboot; the zero counts below also rule out an API request or a
  // signal to the running process.
  EXPECT_EQ(Pid(vm), pid);
  EXPECT_EQ(EventsOf(vm).Count("start"), 1);
  EXPECT_EQ(EventsOf(vm).Count("api"), 0);
  EXPECT_EQ(EventsOf(vm).Count("signal"), 0);
}

}  // namespace
}  // namespace tarno::agent::reconcile
