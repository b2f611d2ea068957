// Many VMs, overlapping steps and faults from other threads: for the sanitizers, and for
// the orderings that only show under load.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "internal/agent/reconcile/reconcile_testutil.h"

namespace tarno::agent::reconcile {
namespace {

using testutil::EngineTest;

class StressTest : public EngineTest {};

// An old session's last Step may run beside the new session's first; the stored epoch
// must end at the newer one whichever way they interleave.
TEST_F(StressTest, OverlappingStepsNeverMoveTheEpochBack) {
  NewEngine();
  for (uint64_t i = 1; i <= 200; ++i) {
    pb::Snapshot older = Snap(2 * i - 1, {}), newer = Snap(2 * i, {});
    std::atomic<bool> go{false};
    std::jthread a([&] {
      while (!go) std::this_thread::yield();
      eng_->Step(base::Context::Background(), newer);
    });
    std::jthread b([&] {
      while (!go) std::this_thread::yield();
      eng_->Step(base::Context::Background(), older);
    });
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(st_->Epoch(), 2 * i);
  }
}

TEST_F(StressTest, ManyVMsWithOverlappingStepsAndFaults) {
  constexpr int kVMs = 48;
  Config cfg = BaseConfig();
  cfg.MaxCreateAttempts = 1000000;  // faults come and go; no VM may run out of attempts
  cfg.MaxConcurrentCreates = 3;
  cfg.MaxVCPUs = kVMs;  // exactly enough: the ledger is busy but never refuses for good
  NewEngine(cfg);
  std::vector<pb::VMSpec> vms;
  for (int i = 0; i < kVMs; ++i) vms.push_back(VM(VMID(i + 1), i % 5 == 0 ? "stopped" : "running"));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> epoch{1};
  auto stepper = [&](uint64_t seed) {
    std::mt19937_64 rnd(seed);
    while (!stop) {
      std::vector<pb::VMSpec> now = vms;
      for (auto& v : now) {
        // Some VMs leave and come back (restored within the grace).
        if (rnd() % 7 == 0) v.set_tombstoned(true);
        if (rnd() % 11 == 0)
          v.set_power_state(v.power_state() == "running" ? "stopped" : "running");
      }
      pb::Report r = eng_->Step(base::Context::Background(), Snap(epoch++, now));
      std::set<std::string> ids;
      for (const auto& s : r.vms()) EXPECT_TRUE(ids.insert(s.vm_id()).second) << s.vm_id();
    }
  };
  auto faults = [&] {
    std::mt19937_64 rnd(7);
    while (!stop) {
      const std::string vm = VMID(int(rnd() % kVMs) + 1);
      switch (rnd() % 4) {
        case 0:
          prov_.Crash(vm);
          break;
        case 1:
          prov_.Fail("Boot", vm, base::Error("flaky"));
          break;
        case 2:
          prov_.Fail("Boot", vm, std::nullopt);
          break;
        default:
          if (auto p = hooks_->LastProgress()) p(int64_t(rnd() % (1 << 30)), 1 << 30);
      }
      std::this_thread::yield();
    }
  };
  {
    std::jthread s1(stepper, 1), s2(stepper, 2), f(faults);
    ASSERT_TRUE(WaitPasses(VMID(kVMs), 30));
    stop = true;
  }
  for (int i = 0; i < kVMs; ++i) prov_.Fail("Boot", VMID(i + 1), std::nullopt);

  // Calm again: every VM is brought to its desired state within a few steps.
  bool settled = false;
  pb::Report r;
  for (int round = 0; round < 6 && !settled; ++round) {
    r = Pass(Snap(epoch++, vms));
    settled = r.vms_size() == kVMs;
    for (const auto& s : r.vms()) {
      int n = std::stoi(s.vm_id().substr(0, 8), nullptr, 16);
      const std::string want = (n - 1) % 5 == 0 ? "stopped" : "running";
      settled = settled && s.phase() == "ready" && s.power_state() == want;
    }
  }
  EXPECT_TRUE(settled) << r.DebugString();
  EXPECT_EQ(r.quarantined_size(), 0);
  EXPECT_LE(prov_.MaxConcurrentDisks(), 3);  // the create slots
  EXPECT_GE(prov_.MaxConcurrentDisks(), 1);
}

}  // namespace
}  // namespace tarno::agent::reconcile
