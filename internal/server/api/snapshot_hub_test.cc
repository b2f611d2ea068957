// The snapshot hub with a counting build: nothing built without subscribers, bursts of
// notifications coalesce, unchanged snapshots are not pushed again, a slow subscriber finds
// only the newest, a second subscriber shares the stored snapshot, Close is idempotent.
#include "internal/server/api/snapshot_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "internal/base/wait_testutil.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;

// A build whose output per tenant is "<tenant>:<version>" and which counts its calls; it
// can be held at its start to line events up, and made to fail.
class FakeBuild {
 public:
  SnapshotHub::BuildFn Fn() {
    return [this](const std::vector<std::string>& tenants)
               -> base::Result<std::map<std::string, Snapshot>> {
      std::unique_lock lk(mu_);
      ++calls_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_; });
      if (fail_) return base::Fail(base::Error("store down"));
      std::map<std::string, Snapshot> out;
      for (const auto& t : tenants) {
        out[t] = std::make_shared<const std::string>(t + ":" + std::to_string(version_[t]));
      }
      return out;
    };
  }
  int calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits until the build has been called at least `n` times.
  bool WaitCalls(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return calls_ >= n; });
  }
  void Change(const std::string& tenant) {
    std::lock_guard lk(mu_);
    ++version_[tenant];
  }
  void Hold(bool held) {
    {
      std::lock_guard lk(mu_);
      held_ = held;
    }
    cv_.notify_all();
  }
  void Fail(bool fail) {
    std::lock_guard lk(mu_);
    fail_ = fail;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool held_ = false;
  bool fail_ = false;
  std::map<std::string, int> version_;
};

constexpr auto kNoTick = std::chrono::hours(1);

std::string Take(SnapshotHub::Subscription& s) {
  auto snap = s.Next(base::Context::Background(), base::Context::Clock::now() + 10s);
  return snap ? *snap : "(none)";
}

// Runs one full rebuild after everything before it: a notification, then a second one
// whose build can only start once the first rebuild has pushed.
void Settle(notifier& n, FakeBuild& b) {
  int before = b.calls();
  n.notify();
  ASSERT_TRUE(b.WaitCalls(before + 1));
  before = b.calls();
  n.notify();
  ASSERT_TRUE(b.WaitCalls(before + 1));
}

TEST(SnapshotHub, NothingIsBuiltWithoutSubscribers) {
  FakeBuild b;
  notifier n;
  SnapshotHub hub(b.Fn(), n, 5ms);
  for (int i = 0; i < 20; ++i) n.notify();
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return hub.Passes() >= 20; }, 10s));
  EXPECT_EQ(b.calls(), 0);
  {
    auto s = hub.Subscribe("t1");
    EXPECT_EQ(Take(*s), "t1:0");
  }
  EXPECT_EQ(hub.Subscribers(), 0u);
  const int after_leave = b.calls();
  const uint64_t passes = hub.Passes();
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return hub.Passes() >= passes + 20; }, 10s));
  // At most a rebuild that had already collected its tenants as the subscriber left.
  EXPECT_LE(b.calls(), after_leave + 1);
}

TEST(SnapshotHub, BurstOfNotificationsCoalesces) {
  FakeBuild b;
  notifier n;
  SnapshotHub hub(b.Fn(), n, kNoTick);
  auto s = hub.Subscribe("t1");  // one build, for the subscriber alone
  ASSERT_EQ(b.calls(), 1);
  b.Hold(true);
  n.notify();
  ASSERT_TRUE(b.WaitCalls(2));  // a rebuild is running and held
  for (int i = 0; i < 10; ++i) n.notify();
  b.Hold(false);
  ASSERT_TRUE(b.WaitCalls(3));  // the burst during it: one more
  Settle(n, b);
  EXPECT_EQ(b.calls(), 5) << "ten notifications during one rebuild cause one more";
}

TEST(SnapshotHub, OnlyChangedSnapshotsArePushed) {
  FakeBuild b;
  notifier n;
  SnapshotHub hub(b.Fn(), n, kNoTick);
  auto s = hub.Subscribe("t1");
  EXPECT_EQ(Take(*s), "t1:0");
  Settle(n, b);
  EXPECT_EQ(s->TryNext(), nullptr) << "unchanged bytes are not pushed again";
  b.Change("t1");
  Settle(n, b);
  auto got = s->TryNext();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, "t1:1");
}

TEST(SnapshotHub, TicksRebuildWithoutNotifications) {
  FakeBuild b;
  notifier n;
  SnapshotHub hub(b.Fn(), n, 5ms);
  auto s = hub.Subscribe("t1");
  EXPECT_EQ(Take(*s), "t1:0");
  b.Change("t1");  // as an agent report would: no notification
  EXPECT_EQ(Take(*s), "t1:1");
}

TEST(SnapshotHub, SlowSubscriberFindsOnlyTheNewest) {
  FakeBuild b;
  notifier n;
  SnapshotHub hub(b.Fn(), n, kNoTick);
  auto slow = hub.Subscribe("t1");
  auto fast = hub.Subscribe("t1");
  EXPECT_EQ(Take(*fast), "t1:0");
  for (int i = 1; i <= 3; ++i) {
    b.Change("t1");
    Settle(n, b);
    EXPECT_EQ(Take(*fast), "t1:" + std::to_string(i));
  }
  EXPECT_EQ(Take(*slow), "t1:3");
  EXPECT_EQ(slow->TryNext(), nullptr) << "one value, not a backlog";
}

TEST(SnapshotHub, SecondSubscriberSharesTheStoredSnapshot) {
  FakeBuild b;
  notifier n;
  SnapshotHub hub(b.Fn(), n, kNoTick);
  auto first = hub.Subscribe("t1");
  ASSERT_EQ(b.calls(), 1);
  auto second = hub.Subscribe("t1");
  EXPECT_EQ(b.calls(), 1) << "no build for the second subscriber";
  auto a = first->TryNext();
  auto c = second->TryNext();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), c.get()) << "the very same bytes";
  first.reset();
  second.reset();
  auto third = hub.Subscribe("t1");
  EXPECT_EQ(b.calls(), 2) << "after the last left, a new subscriber builds";
  EXPECT_EQ(Take(*third), "t1:0");
}

TEST(SnapshotHub, TenantsSeeOnlyTheirOwnChanges) {
  FakeBuild b;
  notifier n;
  SnapshotHub hub(b.Fn(), n, kNoTick);
  auto s1 = hub.Subscribe("t1");
  auto s2 = hub.Subscribe("t2");
  EXPECT_EQ(Take(*s1), "t1:0");
  EXPECT_EQ(Take(*s2), "t2:0");
  b.Change("t1");
  Settle(n, b);
  EXPECT_EQ(Take(*s1), "t1:1");
  EXPECT_EQ(s2->TryNext(), nullptr);
}

TEST(SnapshotHub, FailedBuildsKeepStreamsWaiting) {
  FakeBuild b;
  notifier n;
  SnapshotHub hub(b.Fn(), n, kNoTick);
  b.Fail(true);
  auto s = hub.Subscribe("t1");
  EXPECT_EQ(s->TryNext(), nullptr);
  Settle(n, b);
  EXPECT_EQ(s->TryNext(), nullptr);
  b.Fail(false);
  n.notify();
  EXPECT_EQ(Take(*s), "t1:0") << "the first build that succeeds fills the slot";
}

TEST(SnapshotHub, NextEndsWithTheContextOrTheDeadline) {
  FakeBuild b;
  notifier n;
  SnapshotHub hub(b.Fn(), n, kNoTick);
  auto s = hub.Subscribe("t1");
  ASSERT_NE(s->TryNext(), nullptr);
  EXPECT_EQ(s->Next(base::Context::Background(), base::Context::Clock::now() + 20ms), nullptr);
  auto ctx = base::Context::Background().WithCancel();
  std::jthread canceller([&] { ctx.Cancel(); });
  EXPECT_EQ(s->Next(ctx, base::Context::Clock::now() + 1h), nullptr);
}

TEST(SnapshotHub, CloseTwiceThenNotifyReturns) {
  FakeBuild b;
  notifier n;
  SnapshotHub hub(b.Fn(), n, 5ms);
  auto s = hub.Subscribe("t1");
  hub.Close();
  hub.Close();
  const int calls = b.calls();
  const uint64_t passes = hub.Passes();
  n.notify();  // returns at once
  EXPECT_EQ(hub.Passes(), passes) << "the loop has ended";
  EXPECT_EQ(b.calls(), calls);
}

}  // namespace
}  // namespace tarno::server::api
