// Step: the epoch fence, the version floor, dispatch to workers and the report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/reconcile/reconcile_testutil.h"

namespace tarno::agent::reconcile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::EngineTest;

class StepTest : public EngineTest {};

TEST_F(StepTest, ANewVMIsAbsentUntilItsWorkerHasAResult) {
  NewEngine();
  const std::string vm = VMID(1);
  prov_.preflight_gate.Close();  // before the pass's first publication
  pb::Report first = eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  EXPECT_FALSE(VMOf(first, vm));
  ASSERT_TRUE(prov_.preflight_gate.WaitArrived(1));
  pb::Report during = eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  EXPECT_FALSE(VMOf(during, vm));
  EXPECT_EQ(during.last_seen_epoch(), 1u);
  prov_.boot_gate.Close();
  prov_.preflight_gate.Open();
  ASSERT_TRUE(prov_.boot_gate.WaitArrived(1));
  pb::Report interim = eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  ASSERT_TRUE(VMOf(interim, vm));
  EXPECT_EQ(VMOf(interim, vm)->phase(), "creating");
  EXPECT_EQ(VMOf(interim, vm)->status_detail(), "booting");
  prov_.boot_gate.Open();
  ASSERT_TRUE(WaitPasses(vm, 2));  // the running pass and the one folded behind it
  auto r = Pass(Snap(1, {VM(vm)}));
  ASSERT_TRUE(VMOf(r, vm));
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
  EXPECT_EQ(VMOf(r, vm)->power_state(), "running");
}

TEST_F(StepTest, TheSameEpochIsAppliedAgainAndStored) {
  NewEngine();
  const std::string vm = VMID(1);
  EXPECT_EQ(VMOf(Pass(Snap(5, {VM(vm, "stopped")})), vm)->power_state(), "stopped");
  EXPECT_EQ(st_->Epoch(), 5u);
  auto r = Pass(Snap(5, {VM(vm, "running")}));
  EXPECT_EQ(r.last_seen_epoch(), 5u);
  EXPECT_FALSE(r.fence_violation());
  EXPECT_EQ(VMOf(r, vm)->power_state(), "running");  // the same epoch was acted on
}

// An older snapshot is answered from the records and changes nothing on the host.
TEST_F(StepTest, FenceReportListsRecordsAndVolumesAndTouchesNothing) {
  NewEngine();
  const std::string run = VMID(1), failed = VMID(2), gone = VMID(3);
  StepAndWait(Snap(10, {VM(run), VM(gone)}));
  StepAndWait(Snap(11, {VM(run)}));  // gone vanishes: quarantined for the vanish grace
  // A record with a last error and no hypervisor.
  state::Record fr;
  fr.Spec.VMID = failed;
  fr.BootID = "boot-1";
  fr.LastError = "boom";
  fr.HostPubKey = "ssh-ed25519 AAAAkey";
  ASSERT_TRUE(st_->SaveVM(fr));
  fs::create_directories(st_->VolumeDir(VolumeID(1)));
  std::ofstream(st_->VolumePath(VolumeID(1))) << "x";

  const auto calls = prov_.Calls().size();
  const int passes = Passes(run);
  pb::Report r = eng_->Step(base::Context::Background(), Snap(9, {VM(VMID(4))}));
  EXPECT_TRUE(r.fence_violation());
  EXPECT_EQ(r.last_seen_epoch(), 11u);
  EXPECT_EQ(st_->Epoch(), 11u);
  ASSERT_TRUE(VMOf(r, run));
  EXPECT_EQ(VMOf(r, run)->power_state(), "running");
  EXPECT_EQ(VMOf(r, run)->phase(), "ready");
  ASSERT_TRUE(VMOf(r, failed));
  EXPECT_EQ(VMOf(r, failed)->power_state(), "stopped");
  EXPECT_EQ(VMOf(r, failed)->phase(), "failed");
  EXPECT_EQ(VMOf(r, failed)->last_error(), "boom");
  EXPECT_EQ(VMOf(r, failed)->ssh_host_pubkey(), "ssh-ed25519 AAAAkey");
  EXPECT_FALSE(VMOf(r, gone));
  ASSERT_TRUE(QuarantinedOf(r, gone));
  EXPECT_FALSE(VMOf(r, VMID(4)));
  EXPECT_TRUE(VolumeOf(r, VolumeID(1)));
  EXPECT_EQ(r.destroyed_size(), 0);
  // Nothing was dispatched: no call, no pass, no worker for the new VM.
  EXPECT_EQ(prov_.Calls().size(), calls);
  EXPECT_EQ(Passes(run), passes);
  EXPECT_EQ(eng_->Workers(), 2u);
}

TEST_F(StepTest, VersionFloor) {
  struct Case {
    std::string agent, floor;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"v1.2.0", "v1.3.0", true},       {"v1.2.0", "v1.2.0", false}, {"v1.2.0", "", false},
      {"v1.2.0", "v1.1.9", false},      {"dev", "v9.0.0", false},    {"v1.2.0", "latest", false},
      {"v1.2.0-pre.1", "v1.2.0", true},
  };
  uint64_t epoch = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent + " floor " + c.floor);
    Config cfg = BaseConfig();
    cfg.AgentVersion = c.agent;
    NewEngine(cfg);
    const std::string vm = VMID(int(epoch)), tomb = VMID(100 + int(epoch));
    pb::Snapshot s = Snap(++epoch, {VM(vm, "stopped"), VM(tomb)});
    s.mutable_vms(1)->set_tombstoned(true);
    s.set_min_agent_version(c.floor);
    pb::Report r = StepAndWait(s);
    EXPECT_EQ(st_->Epoch(), epoch);  // stored either way
    EXPECT_EQ(r.last_seen_epoch(), epoch);
    if (c.refused) {
      ASSERT_EQ(r.vms_size(), 1);
      EXPECT_EQ(r.vms(0).vm_id(), vm);
      EXPECT_EQ(r.vms(0).power_state(), "");
      EXPECT_EQ(r.vms(0).phase(), "failed");
      EXPECT_EQ(r.vms(0).last_error(), "agent " + c.agent + " is below this snapshot's floor " +
                                           c.floor + "; upgrade the agent");
      EXPECT_EQ(r.destroyed_size(), 0);
      EXPECT_FALSE(RecordOf(vm));
      EXPECT_EQ(eng_->Workers(), 0u);
    } else {
      EXPECT_EQ(r.destroyed_size(), 1);  // the tombstoned VM without a record
      EXPECT_TRUE(RecordOf(vm));
    }
  }
}

TEST_F(StepTest, OfTwoEntriesWithOneIDTheLaterIsReconciled) {
  NewEngine();
  const std::string vm = VMID(1);
  pb::VMSpec first = VM(vm, "running");
  pb::VMSpec later = VM(vm, "stopped");
  later.set_name("later");
  auto r = Pass(Snap(1, {first, later}));
  EXPECT_EQ(VMOf(r, vm)->power_state(), "stopped");
  EXPECT_EQ(RecordOf(vm)->Spec.Name, "later");
  EXPECT_EQ(prov_.Count("Boot", vm), 0);
  // A tombstoned entry followed by a live one: the live one counts, nothing is destroyed.
  pb::VMSpec dead = VM(VMID(2));
  dead.set_tombstoned(true);
  r = StepAndWait(Snap(2, {dead, VM(VMID(2), "stopped")}));
  EXPECT_EQ(r.destroyed_size(), 0);
}

// The destroyed list acknowledges a tombstoned VM only when its record is known to be gone.
TEST_F(StepTest, DestroyedListsOnlyTombstonedVMsWithoutARecord) {
  NewEngine();
  const std::string never = VMID(1), damaged = VMID(2), vanished = VMID(3);
  // A damaged record: files (and maybe a hypervisor) still there.
  fs::create_directories(st_->VMDir(damaged));
  std::ofstream(st_->VMDir(damaged) + "/record.json") << "{";
  pb::VMSpec a = VM(never), b = VM(damaged);
  a.set_tombstoned(true);
  b.set_tombstoned(true);
  pb::Report r = StepAndWait(Snap(1, {a, b}));
  ASSERT_EQ(r.destroyed_size(), 1);
  EXPECT_EQ(r.destroyed(0), never);
  // The damaged one is neither reconciled nor acknowledged, and says why on every step.
  EXPECT_TRUE(fs::exists(st_->VMDir(damaged)));
  EXPECT_EQ(prov_.Calls().size(), 0u);
  EXPECT_EQ(Logged("reconcile: skipping pass, VM record unreadable"), 1);
  r = StepAndWait(Snap(1, {a, b}));
  EXPECT_EQ(Logged("reconcile: skipping pass, VM record unreadable"), 2);
  EXPECT_FALSE(VMOf(r, damaged));
  EXPECT_FALSE(QuarantinedOf(r, damaged));

  // A VM that simply vanishes is never listed as destroyed, not even once it is gone.
  Config cfg = BaseConfig();
  cfg.VanishGrace = 0s;
  NewEngine(cfg);
  StepAndWait(Snap(2, {VM(vanished, "stopped")}));
  StepAndWait(Snap(3, {}));  // quarantined and destroyed in one pass
  EXPECT_FALSE(RecordOf(vanished));
  r = StepAndWait(Snap(4, {}));
  EXPECT_EQ(r.destroyed_size(), 0);
}

// A record damaged after the steps that listed it drops out of the next listing at once:
// the VM is not taken for vanished, and its idle worker ends.
TEST_F(StepTest, ARecordDamagedBetweenStepsIsNoLongerListed) {
  NewEngine();
  const std::string vm = VMID(1);
  StepAndWait(Snap(1, {VM(vm, "stopped")}));
  StepAndWait(Snap(1, {VM(vm, "stopped")}));
  ASSERT_TRUE(RecordOf(vm));
  EXPECT_EQ(eng_->Workers(), 1u);
  // In place and at the same length, as a torn write would leave it.
  const std::string path = st_->VMDir(vm) + "/record.json";
  std::string text;
  {
    std::ifstream f(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_FALSE(text.empty());
  text.front() = 'x';
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto r = eng_->Step(base::Context::Background(), Snap(2, {}));
  EXPECT_EQ(eng_->Workers(), 0u);
  EXPECT_EQ(r.vms_size(), 0);
  EXPECT_EQ(r.quarantined_size(), 0);
  EXPECT_EQ(Logged("reconcile: skipping pass, VM record unreadable"), 0);
  EXPECT_TRUE(fs::exists(path)) << "a damaged record is left as it is";
}

// When the records cannot be listed, no tombstoned VM is acknowledged and no worker is
// forgotten.
TEST_F(StepTest, AFailedListingAcknowledgesNothing) {
  NewEngine();
  const std::string vm = VMID(1), tomb = VMID(2);
  StepAndWait(Snap(1, {VM(vm, "stopped")}));
  auto r = StepAndWait(Snap(1, {VM(vm, "stopped")}));
  ASSERT_TRUE(VMOf(r, vm));
  // "vms" becomes unlistable (root reads through any mode, so replace it by a file).
  const std::string vms = (dir_ / "state" / "vms").string();
  fs::rename(vms, vms + ".away");
  std::ofstream(vms) << "not a directory";
  pb::VMSpec t = VM(tomb);
  t.set_tombstoned(true);
  r = eng_->Step(base::Context::Background(), Snap(2, {t}));
  EXPECT_EQ(r.destroyed_size(), 0);
  EXPECT_EQ(eng_->Workers(), 2u);  // vm's worker is kept although the snapshot lacks it
  ASSERT_TRUE(WaitPasses(tomb, 1));
  fs::remove(vms);
  fs::rename(vms + ".away", vms);
}

// While a long pass runs, further steps fold into one more pass with the newest assignment.
TEST_F(StepTest, AHeldPassAndThreeStepsGiveOneMorePassWithTheNewestSpec) {
  NewEngine();
  const std::string vm = VMID(1);
  prov_.boot_gate.Close();
  eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  ASSERT_TRUE(prov_.boot_gate.WaitArrived(1));
  for (int i = 2; i <= 4; ++i) {
    pb::VMSpec v = VM(vm);
    v.set_name("name-" + std::to_string(i));
    eng_->Step(base::Context::Background(), Snap(i, {v}));
  }
  EXPECT_EQ(Passes(vm), 0);
  prov_.boot_gate.Open();
  ASSERT_TRUE(WaitPasses(vm, 2));
  // The second pass saw name-4; it changed the stored VM definition of a VM not yet created
  // (the first pass completed it), so it converged and left the VM as it was.
  auto r = StepAndWait(Snap(4, {VM(vm)}));
  EXPECT_EQ(Passes(vm), 3);
  EXPECT_EQ(prov_.Count("Boot", vm), 1);
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
}

TEST_F(StepTest, TheFoldedPassCarriesTheNewestAssignment) {
  NewEngine();
  const std::string vm = VMID(1);
  hooks_->images_gate.Close();
  eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  ASSERT_TRUE(hooks_->images_gate.WaitArrived(1));
  hooks_->FailImages(base::Error("image gone"));
  for (int i = 2; i <= 4; ++i) {
    pb::VMSpec v = VM(vm);
    v.set_name("name-" + std::to_string(i));
    eng_->Step(base::Context::Background(), Snap(i, {v}));
  }
  hooks_->images_gate.Open();
  ASSERT_TRUE(WaitPasses(vm, 2));
  // The first pass failed with the first name; the second started over with the newest.
  EXPECT_EQ(RecordOf(vm)->Spec.Name, "name-4");
  EXPECT_EQ(hooks_->ImageCalls(), 2);
  EXPECT_EQ(Passes(vm), 2);
}

// A progress report that arrives after its pass has ended changes nothing.
TEST_F(StepTest, ALatePublicationIsDropped) {
  NewEngine();
  const std::string vm = VMID(1);
  hooks_->images_gate.Close();
  eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  ASSERT_TRUE(hooks_->images_gate.WaitArrived(1));
  Progress progress = hooks_->LastProgress();
  progress(100 << 20, 600 << 20);
  auto r = eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  EXPECT_EQ(VMOf(r, vm)->status_detail(), "downloading image 100.0/600.0 MiB");
  hooks_->images_gate.Open();
  ASSERT_TRUE(WaitPasses(vm, 2));
  r = StepAndWait(Snap(1, {VM(vm)}));
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
  progress(200 << 20, 600 << 20);  // the image cache's thread, long after
  r = eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  ASSERT_TRUE(WaitPasses(vm, 4));
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
  EXPECT_EQ(VMOf(r, vm)->status_detail(), "");
}

TEST_F(StepTest, AWorkerEndsOnceItsVMHasNoRecordAndNoAssignment) {
  Config cfg = BaseConfig();
  cfg.VanishGrace = 0s;
  NewEngine(cfg);
  const std::string vm = VMID(1);
  StepAndWait(Snap(1, {VM(vm, "stopped")}));
  EXPECT_EQ(eng_->Workers(), 1u);
  StepAndWait(Snap(2, {}));  // vanished: the record keeps the worker; the pass destroys it
  EXPECT_EQ(eng_->Workers(), 1u);
  EXPECT_FALSE(RecordOf(vm));
  auto r = eng_->Step(base::Context::Background(), Snap(3, {}));
  EXPECT_EQ(eng_->Workers(), 0u);
  EXPECT_EQ(r.vms_size(), 0);
}

// A tombstoned VM without a record keeps getting passes that report nothing.
TEST_F(StepTest, ATombstonedVMWithoutARecordGetsEmptyPasses) {
  NewEngine();
  pb::VMSpec t = VM(VMID(1));
  t.set_tombstoned(true);
  StepAndWait(Snap(1, {t}));
  auto r = StepAndWait(Snap(1, {t}));
  EXPECT_EQ(Passes(VMID(1)), 2);
  EXPECT_EQ(r.vms_size(), 0);
  EXPECT_EQ(r.quarantined_size(), 0);
  ASSERT_EQ(r.destroyed_size(), 1);
  EXPECT_TRUE(prov_.Calls().empty());
}

// A restarted agent finds its running VMs and reports them ready without touching them.
TEST_F(StepTest, ANewEngineReportsSurvivingVMsUntouched) {
  NewEngine();
  const std::string vm = VMID(1);
  StepAndWait(Snap(1, {VM(vm)}));
  auto before = prov_.Calls();
  NewEngine();
  auto records = st_->LoadVMs();
  ASSERT_TRUE(records);
  eng_->SeedLedger(*records);
  auto r = Pass(Snap(2, {VM(vm)}));
  EXPECT_EQ(VMOf(r, vm)->power_state(), "running");
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
  EXPECT_EQ(prov_.Calls(), before);
}

TEST_F(StepTest, ShutdownEndsPassesAndLaterStepsDispatchNothing) {
  NewEngine();
  const std::string vm = VMID(1);
  hooks_->images_gate.Close();
  eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  ASSERT_TRUE(hooks_->images_gate.WaitArrived(1));
  eng_->Shutdown();  // ends the held download through the pass's context
  EXPECT_EQ(eng_->Workers(), 0u);
  auto r = eng_->Step(base::Context::Background(), Snap(2, {VM(vm)}));
  EXPECT_EQ(eng_->Workers(), 0u);
  EXPECT_EQ(r.last_seen_epoch(), 2u);
  // The cut-short attempt did not count.
  EXPECT_EQ(RecordOf(vm)->CreateAttempts, 0);
}

}  // namespace
}  // namespace tarno::agent::reconcile
