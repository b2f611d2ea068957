/*
 * Exercises Group with real threads. Gates hold a run at a known point and Waiting tells when
 * callers have joined it, so the order of events is mostly fixed by signals instead of sleeps. The
 * usual sequence is to start callers, wait until they are counted, then open the gate or cancel a
 * context and look at what each caller got.
 */
#include "internal/singleflight/singleflight.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tarno::singleflight {
namespace {

using namespace std::chrono_literals;

// A one-shot gate a run waits on; the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    // The flag stays set, so a Wait that begins after Open returns at once instead of missing the
    // notification.
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu_);
    // False means the limit passed with the gate still shut; the limit keeps a broken test from
    // hanging for good.
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits until `n` callers wait on `key` (at most 20 s).
bool AwaitWaiting(const Group<int>& g, const std::string& key, size_t n) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // Reaching more than n also ends the loop. The count is polled because Group has no signal for a
  // new joiner.
  while (g.Waiting(key) < n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Group, ConcurrentCallersShareOneRun) {
  Group<int> g;
  Gate release;
  std::atomic<int> runs{0};
  auto run = [&](const base::Context&) -> base::Result<int> {
    ++runs;
    release.Wait();
    return 42;
  };
  constexpr int kCallers = 8;
  std::vector<std::future<base::Result<int>>> results;
  for (int i = 0; i < kCallers; ++i) {
    // The async policy is needed: a deferred call would not start until get(), and the callers
    // would never be counted together.
    results.push_back(std::async(std::launch::async, [&] {
      return g.Do(base::Context::Background(), "k", run);
    }));
  }
  // All eight must have joined before the gate opens; one arriving after the run ended would start
  // a second run and break the count below.
  ASSERT_TRUE(AwaitWaiting(g, "k", kCallers));
  release.Open();
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, 42);
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(g.Waiting("k"), 0u);
}

TEST(Group, KeyIsForgottenWhenTheRunEnds) {
  Group<int> g;
  // A plain int is enough although the runs use other threads: each Do returns only after its run
  // has published the result under the call's mutex, so the increments are ordered.
  int runs = 0;
  auto run = [&](const base::Context&) -> base::Result<int> { return ++runs; };
  EXPECT_EQ(*g.Do(base::Context::Background(), "k", run), 1);
  EXPECT_EQ(*g.Do(base::Context::Background(), "k", run), 2);
  // A failure is not remembered either.
  auto fail = [](const base::Context&) -> base::Result<int> { return base::Fail("boom"); };
  EXPECT_EQ(g.Do(base::Context::Background(), "k", fail).error().Text(), "boom");
  // The failing function leaves the counter alone, so the next run yields 3.
  EXPECT_EQ(*g.Do(base::Context::Background(), "k", run), 3);
}

TEST(Group, DifferentKeysRunInParallel) {
  Group<int> g;
  Gate a_started, b_started;
  auto a = std::async(std::launch::async, [&] {
    return g.Do(base::Context::Background(), "a", [&](const base::Context&) -> base::Result<int> {
      // Each run opens its own gate and then waits for the other's. Were the keys run one after
      // the other, the first would time out and return its error.
      a_started.Open();
      if (!b_started.Wait()) return base::Fail("b never started");
      return 1;
    });
  });
  auto b = std::async(std::launch::async, [&] {
    return g.Do(base::Context::Background(), "b", [&](const base::Context&) -> base::Result<int> {
      b_started.Open();
      if (!a_started.Wait()) return base::Fail("a never started");
      return 2;
    });
  });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  EXPECT_EQ(*ra + *rb, 3);
}

TEST(Group, CancelledJoinerLeavesAtOnceAndTheRunGoesOn) {
  Group<int> g;
  Gate release;
  auto run = [&](const base::Context& ctx) -> base::Result<int> {
    release.Wait();
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return 7;
  };
  auto first = std::async(std::launch::async, [&] { return g.Do(base::Context::Background(), "k", run); });
  // The first caller must own the run before the second arrives; the -1 from the second's function
  // would reveal that it had been run.
  ASSERT_TRUE(AwaitWaiting(g, "k", 1));
  auto ctx = base::Context::Background().WithCancel();
  auto second = std::async(std::launch::async, [&] {
    return g.Do(ctx, "k", [](const base::Context&) -> base::Result<int> { return -1; });
  });
  ASSERT_TRUE(AwaitWaiting(g, "k", 2));
  ctx.Cancel();
  auto r2 = second.get();  // returns while the run is still held
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), base::ErrCanceled));
  // Do lowers the count before it returns, so the departed joiner is already gone from it: 2
  // becomes 1 while the run is still held.
  EXPECT_EQ(g.Waiting("k"), 1u);
  release.Open();
  auto r1 = first.get();
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ(*r1, 7);
}

TEST(Group, FirstCallersCancellationReachesTheRun) {
  Group<int> g;
  auto ctx = base::Context::Background().WithCancel();
  Gate started, release;
  // The run ends only through the first caller's context, and only once the test allows it.
  auto run = [&](const base::Context& run_ctx) -> base::Result<int> {
    started.Open();
    run_ctx.Wait();
    release.Wait();
    return base::Fail(base::Error::Wrap("download", *run_ctx.Err()));
  };
  auto first = std::async(std::launch::async, [&] { return g.Do(ctx, "k", run); });
  // The run has begun under the first caller's context, so the background context of the second
  // cannot become the run's own.
  ASSERT_TRUE(started.Wait());
  auto second = std::async(std::launch::async, [&] {
    return g.Do(base::Context::Background(), "k",
                [](const base::Context&) -> base::Result<int> { return -1; });
  });
  ASSERT_TRUE(AwaitWaiting(g, "k", 2));
  ctx.Cancel();
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  // The bare text is the context's own error. With release still shut the run has no result yet;
  // if it had one, Do would prefer it and the text would start with "download: ".
  EXPECT_EQ(r1.error().Text(), "context canceled");
  release.Open();
  auto r2 = second.get();
  ASSERT_FALSE(r2);
  // The joiner's context never ends, so it receives the run's wrapped error, in which the
  // cancellation can still be recognised.
  EXPECT_EQ(r2.error().Text(), "download: context canceled");
  EXPECT_TRUE(base::Is(r2.error(), base::ErrCanceled));
}

TEST(Group, AnExceptionBecomesTheRunsError) {
  Group<int> g;
  auto r = g.Do(base::Context::Background(), "k", [](const base::Context&) -> base::Result<int> {
    throw std::runtime_error("disk on fire");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected exception: disk on fire");
  auto r2 = g.Do(base::Context::Background(), "k", [](const base::Context&) -> base::Result<int> {
    // An int has no what() to quote, so the fixed text is expected.
    throw 5;
  });
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "unexpected exception: of an unknown type");
  // The key is free again after a run that threw.
  EXPECT_EQ(*g.Do(base::Context::Background(), "k",
                  [](const base::Context&) -> base::Result<int> { return 1; }),
            1);
}

TEST(Group, DestroyingTheGroupJoinsRunningCalls) {
  Gate release;
  std::atomic<bool> finished{false};
  auto g = std::make_unique<Group<int>>();
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();  // the caller leaves at once; the run stays behind
  // Do does not look at the context before starting, so the run begins even though the caller is
  // already cancelled. The wait then ends at once, and the shut gate rules out a result.
  auto r = g->Do(ctx, "k", [&](const base::Context&) -> base::Result<int> {
    release.Wait();
    finished = true;
    return 1;
  });
  ASSERT_FALSE(r);
  // The destructor blocks joining the run, so it goes on another thread while this one keeps the
  // gate. Reading the flag after reset() shows whether the run had finished by then.
  auto destroyed = std::async(std::launch::async, [&] {
    g.reset();
    return finished.load();
  });
  // A timeout is the wanted outcome: destruction is still waiting for the run.
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);
  release.Open();
  EXPECT_TRUE(destroyed.get());
}

TEST(Group, ManyRunsOneAfterAnotherAreReaped) {
  Group<int> g;
  for (int i = 0; i < 200; ++i) {
    // Three keys recur over 200 runs, so a result left behind under a key would show as a wrong i.
    // Each Do also joins the threads recorded as finished by earlier runs.
    auto r = g.Do(base::Context::Background(), std::to_string(i % 3),
                  [i](const base::Context&) -> base::Result<int> { return i; });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, i);
  }
}

}  // namespace
}  // namespace tarno::singleflight
