// Converge, quarantine and destruction of created VMs.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/reconcile/reconcile_testutil.h"

namespace tarno::agent::reconcile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::EngineTest;

// Takes a VM through its create pass first, so that the passes a test then runs exercise converge
// or the quarantine.
class ConvergeTest : public EngineTest {
 protected:
  // Creates `vm` desired `power` and returns once its create pass is done.
  void Created(const std::string& vm, const std::string& power = "running", uint64_t epoch = 1) {
    StepAndWait(Snap(epoch, {VM(vm, power)}));
    auto rec = RecordOf(vm);
    ASSERT_TRUE(rec);
    // create sets BootID only after all its steps have succeeded, so a non-empty one shows that
    // creation is complete.
    ASSERT_FALSE(rec->BootID.empty());
  }
  pb::VMStatus StatusAfter(const pb::Snapshot& snap, const std::string& vm) {
    auto r = Pass(snap);
    auto s = VMOf(r, vm);
    EXPECT_TRUE(s);
    // A failed EXPECT does not leave the function, so a missing status becomes a default one
    // instead of an access to an empty optional.
    return s.value_or(pb::VMStatus{});
  }
};

// The converge table, one row per case: boot id, running, stop requested, desired.
TEST_F(ConvergeTest, PowerStateTable) {
  // The three flags describe the VM before the pass under test; `boots` and `shutsDown` say which
  // provider calls that single pass must make.
  struct Case {
    std::string name;
    bool rebooted, running, stopRequested;
    std::string desired;
    std::string power;  // reported
    bool boots, shutsDown;
  };
  const std::vector<Case> cases = {
      {"host rebooted, desired running", true, false, false, "running", "running", true, false},
      {"host rebooted, desired stopped", true, false, false, "stopped", "stopped", false, false},
      {"crashed, desired running", false, false, false, "running", "running", true, false},
      {"crashed, desired stopped", false, false, false, "stopped", "stopped", false, false},
      {"stopped on request, desired running", false, false, true, "running", "running", true,
       false},
      {"running, desired stopped", false, true, false, "stopped", "stopped", false, true},
      {"running, desired running", false, true, false, "running", "running", false, false},
      {"stopped on request, desired stopped", false, false, true, "stopped", "stopped", false,
       false},
      {"running, desired neither word", false, true, false, "paused", "running", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBootID("boot-1");
    NewEngine();
    // Each case has its own VM and a higher pair of epochs: the third creates at epoch 30 and
    // converges at 31.
    const std::string vm = VMID(++n);
    // A create with desired stopped never boots and records StopRequested as true, which gives the
    // "stopped on request" rows their starting state.
    Created(vm, c.stopRequested ? "stopped" : "running", 10 * n);
    // A crash leaves StopRequested false in the record, and that alone tells it from a stop that
    // was asked for.
    if (!c.running && !c.stopRequested) prov_.Crash(vm);
    // A reboot is a dead process plus a new boot id. The changed id is enough for converge to take
    // its reboot branch, whatever StopRequested says.
    if (c.rebooted) {
      prov_.Crash(vm);
      SetBootID("boot-2");
    }
    // Creating a running VM has already booted it once, so only the difference across the pass
    // counts.
    const int boots = prov_.Count("Boot", vm), shutdowns = prov_.Count("Shutdown", vm);
    auto r = Pass(Snap(10 * n + 1, {VM(vm, c.desired)}));
    auto s = VMOf(r, vm);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->power_state(), c.power);
    EXPECT_EQ(s->phase(), "ready");
    EXPECT_EQ(s->last_error(), "");
    EXPECT_EQ(prov_.Count("Boot", vm) - boots, c.boots ? 1 : 0);
    EXPECT_EQ(prov_.Count("Shutdown", vm) - shutdowns, c.shutsDown ? 1 : 0);
    auto rec = RecordOf(vm);
    EXPECT_EQ(rec->BootID, c.rebooted ? "boot-2" : "boot-1");
    // The flag follows the reported power and not the desired word: "paused" leaves the VM running
    // and the flag false.
    EXPECT_EQ(rec->StopRequested, c.power == "stopped");
  }
}

// Desired stopped is reported in the same pass, before the guest is down.
TEST_F(ConvergeTest, StoppingIsReportedAtOnce) {
  NewEngine();
  const std::string vm = VMID(1);
  Created(vm);
  auto r = Pass(Snap(2, {VM(vm, "stopped")}));
  EXPECT_TRUE(RecordOf(vm)->StopRequested);
  EXPECT_EQ(VMOf(r, vm)->power_state(), "stopped");
  EXPECT_EQ(prov_.Count("Shutdown", vm), 1);
  // And started again on request, keeping the boot id.
  EXPECT_EQ(StatusAfter(Snap(3, {VM(vm, "running")}), vm).power_state(), "running");
  EXPECT_EQ(RecordOf(vm)->BootID, "boot-1");
  EXPECT_FALSE(RecordOf(vm)->StopRequested);
}

// A crashed VM is booted again on every pass until it runs; each failure says why.
TEST_F(ConvergeTest, ACrashedVMIsBootedAgainUntilItRuns) {
  NewEngine();
  const std::string vm = VMID(1);
  Created(vm);
  prov_.Crash(vm);
  prov_.Fail("Boot", vm, base::Error("cloud-hypervisor start: exit status 1"));
  prov_.SetFailureReason(vm, "Error booting VM: no firmware");
  // failConverge leaves BootID and StopRequested alone, so each pass sees a crashed VM again and
  // retries. Unlike create, converge has no limit on attempts.
  for (int i = 0; i < 3; ++i) {
    auto r = Pass(Snap(2, {VM(vm)}));
    auto s = VMOf(r, vm);
    EXPECT_EQ(s->phase(), "failed");
    EXPECT_EQ(s->power_state(), "stopped");
    EXPECT_EQ(s->last_error(),
              "cloud-hypervisor start: exit status 1: Error booting VM: no firmware");
  }
  // One boot comes from the create pass and three from the loop; failed calls count too.
  EXPECT_EQ(prov_.Count("Boot", vm), 1 + 3);
  EXPECT_EQ(RecordOf(vm)->BootID, "boot-1");
  prov_.Fail("Boot", vm, std::nullopt);
  auto s = StatusAfter(Snap(2, {VM(vm)}), vm);
  EXPECT_EQ(s.phase(), "ready");
  EXPECT_EQ(s.power_state(), "running");
  EXPECT_EQ(RecordOf(vm)->LastError, "");
}

// A VM whose boot failed and which is then desired stopped is marked stopped and ready;
// the steady reports repeat its last error.
TEST_F(ConvergeTest, AFailedBootThenDesiredStoppedIsReadyWithItsLastError) {
  NewEngine();
  const std::string vm = VMID(1);
  Created(vm);
  prov_.Crash(vm);
  prov_.Fail("Boot", vm, base::Error("no tap"));
  auto r = Pass(Snap(2, {VM(vm)}));
  EXPECT_EQ(VMOf(r, vm)->phase(), "failed");
  r = Pass(Snap(3, {VM(vm, "stopped")}));
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
  EXPECT_EQ(VMOf(r, vm)->power_state(), "stopped");
  EXPECT_EQ(VMOf(r, vm)->last_error(), "");
  // The pass before reported an empty error but left LastError in the record. With StopRequested
  // now set, this pass changes nothing and reaches the final report, which repeats the recorded
  // text.
  r = Pass(Snap(3, {VM(vm, "stopped")}));
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
  EXPECT_EQ(VMOf(r, vm)->last_error(), "no tap");
}

// A created VM keeps its stored VM definition; a later one never reaches it.
TEST_F(ConvergeTest, AChangedSpecificationDoesNotReachACreatedVM) {
  NewEngine();
  const std::string vm = VMID(1);
  Created(vm);
  // The crash forces a boot, the point at which converge hands a VM definition to the provider. It
  // passes the recorded one and reads only the power state from the desired one, so 4096 MB never
  // arrives.
  prov_.Crash(vm);
  pb::VMSpec bigger = VM(vm);
  bigger.set_mem_mb(4096);
  EXPECT_EQ(StatusAfter(Snap(2, {bigger}), vm).power_state(), "running");
  EXPECT_EQ(prov_.Booted(vm)->MemMB, 512);
  EXPECT_EQ(RecordOf(vm)->Spec.MemMB, 512);
}

TEST_F(ConvergeTest, AddressesAreLearnedAndNeverErased) {
  NewEngine();
  const std::string vm = VMID(1);
  Created(vm);
  prov_.SetAddress(vm, "10.77.1.9", "");
  auto s = StatusAfter(Snap(2, {VM(vm)}), vm);
  EXPECT_EQ(s.ip(), "10.77.1.9");
  EXPECT_EQ(RecordOf(vm)->IP, "10.77.1.9");
  prov_.SetAddress(vm, "", "");
  s = StatusAfter(Snap(2, {VM(vm)}), vm);
  EXPECT_EQ(s.ip(), "10.77.1.9");
  EXPECT_EQ(RecordOf(vm)->IP, "10.77.1.9");
}

// Tombstoned: powered off, out of the ledger, quarantined for the tombstone grace, then
// destroyed with its directory and acknowledged by the next step.
TEST_F(ConvergeTest, ATombstonedVMIsQuarantinedThenDestroyed) {
  NewEngine();
  const std::string vm = VMID(1);
  Created(vm);
  EXPECT_EQ(eng_->Committed().count(vm), 1u);
  const base::TimePoint start = clock_.Now();
  pb::VMSpec t = VM(vm);
  t.set_tombstoned(true);
  StepAndWait(Snap(2, {t}));
  EXPECT_EQ(prov_.Count("Shutdown", vm), 1);
  // reapVM releases the compute before it looks at the grace, so the capacity is free while the
  // VM's disks still exist.
  EXPECT_EQ(eng_->Committed().count(vm), 0u);
  auto rec = RecordOf(vm);
  EXPECT_EQ(rec->QuarantinedAt, start);
  EXPECT_TRUE(rec->QuarantineTombstoned);
  EXPECT_TRUE(rec->StopRequested);

  // One second short of the grace: 4:59 is less than 5:00, so the pass lists the VM as quarantined
  // and does not destroy it.
  clock_.Advance(5min - 1s);
  auto r = Pass(Snap(2, {t}));
  EXPECT_FALSE(VMOf(r, vm));
  auto q = QuarantinedOf(r, vm);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name(), "vm-" + vm.substr(0, 8));
  EXPECT_EQ(
      q->destroy_at_unix(),
      std::chrono::duration_cast<std::chrono::seconds>((start + 5min).time_since_epoch()).count());
  EXPECT_EQ(q->vmspec_json(), state::EncodeSpec(rec->Spec));
  EXPECT_EQ(r.destroyed_size(), 0);
  EXPECT_EQ(prov_.Count("Destroy", vm), 0);

  // Now exactly 5:00 has passed. The comparison with the grace is strict, so the VM is destroyed
  // at the boundary itself.
  clock_.Advance(1s);
  r = Pass(Snap(2, {t}));
  EXPECT_FALSE(QuarantinedOf(r, vm));
  EXPECT_FALSE(VMOf(r, vm));
  EXPECT_EQ(r.destroyed_size(), 0);  // listed with its record when this step began
  EXPECT_EQ(prov_.Count("Destroy", vm), 1);
  EXPECT_FALSE(fs::exists(st_->VMDir(vm)));
  r = Pass(Snap(2, {t}));
  ASSERT_EQ(r.destroyed_size(), 1);
  EXPECT_EQ(r.destroyed(0), vm);
}

// With a grace of zero, an elapsed time of 0 is not below it, so the pass that starts the
// quarantine goes straight on to Destroy. Shutdown still comes first.
TEST_F(ConvergeTest, GraceZeroDestroysInTheSamePass) {
  Config cfg = BaseConfig();
  cfg.TombstoneGrace = 0s;
  NewEngine(cfg);
  const std::string vm = VMID(1);
  Created(vm);
  pb::VMSpec t = VM(vm);
  t.set_tombstoned(true);
  StepAndWait(Snap(2, {t}));
  EXPECT_EQ(prov_.Count("Shutdown", vm), 1);
  EXPECT_EQ(prov_.Count("Destroy", vm), 1);
  EXPECT_FALSE(RecordOf(vm));
  auto r = StepAndWait(Snap(2, {t}));
  EXPECT_EQ(r.destroyed_size(), 1);
}

// A VM wanted again within its grace still has its record and disks. The quarantine left it
// powered off with StopRequested set, so it starts like any VM stopped on request.
TEST_F(ConvergeTest, ARestoredVMIsBootedAgain) {
  NewEngine();
  const std::string vm = VMID(1);
  Created(vm);
  pb::VMSpec t = VM(vm);
  t.set_tombstoned(true);
  StepAndWait(Snap(2, {t}));
  EXPECT_FALSE(prov_.IsRunning(vm));
  clock_.Advance(1min);
  auto s = StatusAfter(Snap(3, {VM(vm)}), vm);
  EXPECT_EQ(s.power_state(), "running");
  EXPECT_EQ(s.phase(), "ready");
  auto rec = RecordOf(vm);
  EXPECT_FALSE(rec->QuarantinedAt);
  EXPECT_FALSE(rec->QuarantineTombstoned);
  // The quarantine took the VM out of the ledger, so a restored VM has to be counted again.
  EXPECT_EQ(eng_->Committed().count(vm), 1u);
}

// A vanished VM waits the vanish grace; tombstoned later, the tombstone grace counts from
// the same start.
TEST_F(ConvergeTest, VanishedThenTombstonedUsesTheShorterGraceFromTheSameStart) {
  NewEngine();
  const std::string vm = VMID(1);
  Created(vm);
  const base::TimePoint start = clock_.Now();
  StepAndWait(Snap(2, {}));
  auto rec = RecordOf(vm);
  EXPECT_EQ(rec->QuarantinedAt, start);
  EXPECT_FALSE(rec->QuarantineTombstoned);
  clock_.Advance(4min);
  auto r = Pass(Snap(2, {}));
  EXPECT_EQ(
      QuarantinedOf(r, vm)->destroy_at_unix(),
      std::chrono::duration_cast<std::chrono::seconds>((start + 1h).time_since_epoch()).count());
  pb::VMSpec t = VM(vm);
  t.set_tombstoned(true);
  // The start stays where it was, so the deadline moves from start + 1h to start + 5min, which is
  // only one minute away.
  r = Pass(Snap(3, {t}));  // now tombstoned: 5 minutes from the start
  EXPECT_TRUE(RecordOf(vm)->QuarantineTombstoned);
  EXPECT_EQ(
      QuarantinedOf(r, vm)->destroy_at_unix(),
      std::chrono::duration_cast<std::chrono::seconds>((start + 5min).time_since_epoch()).count());
  // 4 + 1 minutes reach the tombstone grace. Had it counted from the tombstone, the VM would have
  // four minutes left here.
  clock_.Advance(1min);
  StepAndWait(Snap(3, {t}));
  EXPECT_FALSE(RecordOf(vm));
  // Vanishing again does not bring back the long grace (nothing is left to vanish).
  EXPECT_EQ(prov_.Count("Destroy", vm), 1);
}

TEST_F(ConvergeTest, AFailedDestroyKeepsEverythingAndIsTriedAgain) {
  Config cfg = BaseConfig();
  cfg.TombstoneGrace = 0s;
  NewEngine(cfg);
  const std::string vm = VMID(1);
  Created(vm);
  prov_.Fail("Destroy", vm, base::Error("delete tap: busy"));
  pb::VMSpec t = VM(vm);
  t.set_tombstoned(true);
  // A failed Destroy returns before DeleteVM, so the record survives for a retry. The grace is
  // over, so the pass yields neither a status nor a quarantine entry.
  auto r = Pass(Snap(2, {t}));
  EXPECT_FALSE(VMOf(r, vm));
  EXPECT_FALSE(QuarantinedOf(r, vm));
  EXPECT_EQ(r.destroyed_size(), 0);
  EXPECT_TRUE(RecordOf(vm));
  EXPECT_EQ(Logged("reconcile: destroy failed"), 1);
  prov_.Fail("Destroy", vm, std::nullopt);
  // QuarantinedAt is already set, so this pass skips Shutdown and goes to Destroy directly.
  Pass(Snap(2, {t}));
  EXPECT_FALSE(RecordOf(vm));
  EXPECT_EQ(prov_.Count("Destroy", vm), 2);
  EXPECT_EQ(prov_.Count("Shutdown", vm), 1);  // the quarantine began once
}

}  // namespace
}  // namespace tarno::agent::reconcile
