// The capacity ledger and the create slots.
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/reconcile/reconcile_testutil.h"
#include "internal/agent/reconcile/slots.h"

namespace tarno::agent::reconcile {
namespace {

using namespace std::chrono_literals;
using testutil::EngineTest;

class LedgerTest : public EngineTest {
 protected:
  static pb::VMSpec Sized(const std::string& id, int64_t vcpus, int64_t mem, int64_t disk) {
    pb::VMSpec v = VM(id, "stopped");
    v.set_vcpus(vcpus);
    v.set_mem_mb(mem);
    v.set_disk_gb(disk);
    return v;
  }
};

TEST_F(LedgerTest, AdmissionAgainstTheCaps) {
  struct Case {
    std::string name;
    int64_t maxVCPUs, maxMem, maxDisk;
    int64_t vcpus, mem, disk;  // the new VM, beside two of 4 vCPUs, 1000 MB, 10 GB
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"no caps", 0, 0, 0, 100, 100000, 1000, ""},
      {"one vCPU too many", 8, 0, 0, 1, 0, 0,
       "host capacity limit reached: needs 9 vcpus, host cap 8"},
      {"no vCPU", 8, 0, 0, 0, 0, 0, ""},
      {"memory", 0, 2048, 0, 0, 49, 0,
       "host capacity limit reached: needs 2049 MB memory, host cap 2048"},
      {"disk", 0, 0, 20, 0, 0, 1, "host capacity limit reached: needs 21 GB disk, host cap 20"},
      {"equal to the caps", 8, 2048, 20, 0, 48, 0, ""},
      {"every cap: vCPUs first", 8, 2048, 20, 1, 49, 1,
       "host capacity limit reached: needs 9 vcpus, host cap 8"},
      {"memory before disk", 0, 2048, 20, 0, 49, 1,
       "host capacity limit reached: needs 2049 MB memory, host cap 2048"},
  };
  uint64_t epoch = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig();
    cfg.MaxVCPUs = c.maxVCPUs;
    cfg.MaxMemMB = c.maxMem;
    cfg.MaxDiskGB = c.maxDisk;
    NewEngine(cfg);
    const std::string a = VMID(++n), b = VMID(++n), vm = VMID(++n);
    pb::Snapshot s = Snap(++epoch, {Sized(a, 4, 1000, 10), Sized(b, 4, 1000, 10)});
    StepAndWait(s);
    *s.add_vms() = Sized(vm, c.vcpus, c.mem, c.disk);
    s.set_epoch(++epoch);
    auto r = Pass(s);
    auto st = VMOf(r, vm);
    ASSERT_TRUE(st);
    if (c.refusal.empty()) {
      EXPECT_EQ(st->phase(), "ready");
      EXPECT_EQ(eng_->Committed().count(vm), 1u);
    } else {
      EXPECT_EQ(st->phase(), "failed");
      EXPECT_EQ(st->power_state(), "stopped");
      EXPECT_EQ(st->last_error(), c.refusal);
      EXPECT_EQ(eng_->Committed().count(vm), 0u);
      EXPECT_FALSE(RecordOf(vm));  // nothing saved, no attempt counted
    }
    // Clear the host for the next case.
    for (const auto& id : {a, b, vm}) {
      ASSERT_TRUE(st_->DeleteVM(id));
    }
  }
}

// A refused VM goes on as soon as the totals allow; one that failed its attempts keeps its
// share until it is deleted.
TEST_F(LedgerTest, CapacityIsHeldUntilTheFirstReapPass) {
  Config cfg = BaseConfig();
  cfg.MaxVCPUs = 2;
  NewEngine(cfg);
  const std::string broken = VMID(1), waiting = VMID(2);
  prov_.Fail("Boot", broken, base::Error("no"));
  pb::VMSpec b = Sized(broken, 2, 1, 1);
  b.set_power_state("running");
  for (int i = 0; i < 3; ++i) StepAndWait(Snap(1, {b}));
  EXPECT_EQ(RecordOf(broken)->CreateAttempts, 3);
  auto r = Pass(Snap(2, {b, Sized(waiting, 1, 1, 1)}));
  EXPECT_EQ(VMOf(r, waiting)->last_error(),
            "host capacity limit reached: needs 3 vcpus, host cap 2");
  b.set_tombstoned(true);
  // broken's first reap pass frees its share, in either order with waiting's pass
  Pass(Snap(3, {b, Sized(waiting, 1, 1, 1)}));
  r = Pass(Snap(3, {b, Sized(waiting, 1, 1, 1)}));
  EXPECT_EQ(VMOf(r, waiting)->phase(), "ready");
}

TEST_F(LedgerTest, SeedLedgerCommitsEveryRecordThatIsNotQuarantined) {
  Config cfg = BaseConfig();
  cfg.MaxVCPUs = 4;
  NewEngine(cfg);
  std::map<std::string, state::Record> recs;
  for (int i = 1; i <= 3; ++i) {
    state::Record r;
    r.Spec.VMID = VMID(i);
    r.Spec.VCPUs = 2;
    if (i == 3) r.QuarantinedAt = clock_.Now();
    if (i == 2) r.CreateAttempts = 3;  // a create that never finished counts as well
    recs[VMID(i)] = r;
  }
  eng_->SeedLedger(recs);
  auto committed = eng_->Committed();
  EXPECT_EQ(committed.size(), 2u);
  EXPECT_TRUE(committed.contains(VMID(1)));
  EXPECT_TRUE(committed.contains(VMID(2)));
  auto r = Pass(Snap(1, {Sized(VMID(4), 1, 1, 1)}));
  EXPECT_EQ(VMOf(r, VMID(4))->last_error(),
            "host capacity limit reached: needs 5 vcpus, host cap 4");
}

// Restored from quarantine, a VM takes its place back even beyond a cap.
TEST_F(LedgerTest, ConvergeNotesWithoutACheck) {
  Config cfg = BaseConfig();
  cfg.MaxVCPUs = 1;
  NewEngine(cfg);
  const std::string a = VMID(1), b = VMID(2);
  pb::VMSpec va = Sized(a, 1, 1, 1), vb = Sized(b, 1, 1, 1);
  StepAndWait(Snap(1, {va}));
  va.set_tombstoned(true);
  StepAndWait(Snap(2, {va}));      // a quarantined and out of the ledger
  StepAndWait(Snap(3, {va, vb}));  // b admitted in its place
  EXPECT_EQ(eng_->Committed().count(b), 1u);
  va.set_tombstoned(false);
  StepAndWait(Snap(4, {va, vb}));
  auto committed = eng_->Committed();
  EXPECT_EQ(committed.size(), 2u);
}

// With two slots and three creates, the third waits until one of the first two has ended.
TEST_F(LedgerTest, CreateSlotsBoundTheHeavyPartOfCreates) {
  Config cfg = BaseConfig();
  cfg.MaxConcurrentCreates = 2;
  NewEngine(cfg);
  hooks_->images_gate.Close();
  pb::Snapshot s = Snap(1, {VM(VMID(1)), VM(VMID(2)), VM(VMID(3))});
  eng_->Step(base::Context::Background(), s);
  ASSERT_TRUE(hooks_->images_gate.WaitArrived(2));
  auto r = WaitReport(s, [](const pb::Report& r) {
    for (const auto& v : r.vms()) {
      if (v.status_detail() == "waiting for a create slot on this host") return true;
    }
    return false;
  });
  int downloading = 0, waiting = 0;
  std::string waiter;
  for (const auto& v : r.vms()) {
    downloading += v.status_detail() == "downloading image";
    if (v.status_detail() == "waiting for a create slot on this host") {
      ++waiting;
      waiter = v.vm_id();
    }
  }
  EXPECT_EQ(downloading, 2);
  ASSERT_EQ(waiting, 1);
  EXPECT_EQ(hooks_->ImageCalls(), 2);
  hooks_->images_gate.Open();
  ASSERT_TRUE(WaitPasses(waiter, 1));
  EXPECT_EQ(hooks_->ImageCalls(), 3);
}

TEST_F(LedgerTest, UnlimitedCreatesNeverWait) {
  Config cfg = BaseConfig();
  cfg.MaxConcurrentCreates = 0;
  NewEngine(cfg);
  hooks_->images_gate.Close();
  std::vector<pb::VMSpec> vms;
  for (int i = 1; i <= 6; ++i) vms.push_back(VM(VMID(i)));
  eng_->Step(base::Context::Background(), Snap(1, vms));
  ASSERT_TRUE(hooks_->images_gate.WaitArrived(6));
}

TEST(FifoSemaphore, PlacesGoInArrivalOrderAndAnEndedWaitLeavesTheQueue) {
  fifoSemaphore sem(1);
  ASSERT_TRUE(sem.Acquire(base::Context::Background()));
  std::mutex mu;
  std::vector<int> order;
  auto quitter = base::Context::Background().WithCancel();
  std::vector<std::jthread> waiters;
  // Waiter 0 gives up; 1, 2, 3 must get their places in that order.
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      base::Context ctx = i == 0 ? quitter : base::Context::Background();
      auto st = sem.Acquire(ctx);
      std::lock_guard l(mu);
      order.push_back(st ? i : -i - 10);
      if (st) sem.Release();
    });
    // Each waiter is in the queue before the next one comes.
    while (sem.Waiting() <= size_t(i)) std::this_thread::yield();
  }
  quitter.Cancel();
  for (;;) {
    std::lock_guard l(mu);
    if (!order.empty()) break;
  }
  sem.Release();
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{-10, 1, 2, 3}));
}

TEST(FifoSemaphore, AnEndedContextFailsAtOnce) {
  fifoSemaphore sem(1);
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto st = sem.Acquire(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_TRUE(sem.Acquire(base::Context::Background()));  // the place is still there
}

}  // namespace
}  // namespace tarno::agent::reconcile
