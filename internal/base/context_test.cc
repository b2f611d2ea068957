/*
 * Exercises cancellation, deadlines and OnDone callbacks through Context's public interface,
 * together with the process-wide count of queued deadlines. The tests build small trees of
 * contexts, end one node, and check which others ended and with what error. Where threads take
 * part, promises and futures fix the order of events, and waits for a deadline are bounded by
 * kPatience, so a missed deadline fails an expectation instead of hanging the run.
 */
#include "internal/base/context.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarno::base {
namespace {

using namespace std::chrono_literals;

// Generous bound for events that should happen promptly; never a fixed sleep.
constexpr auto kPatience = 10s;

// A sentinel of its own lets Is() tell a caller's cause apart from ErrCanceled and
// ErrDeadlineExceeded.
const Error ErrShutdown = Error::Sentinel("shutting down");

TEST(ContextTest, CancelReachesDescendantsOnly) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context sibling = root.WithCancel();
  // Cancelling the middle of the tree tests each direction at once: down to grandchild, up to root
  // and sideways to sibling.
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  // The grandchild has its own 1h deadline, so ErrCanceled shows that it took the reason from its
  // parent.
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
}

TEST(ContextTest, ChainThroughTemporariesStillFollowsTheRoot) {
  Context root = Context::Background().WithCancel();
  // Both intermediate contexts are temporaries that die at the end of this statement, so the leaf
  // itself has to keep the path from the root intact.
  Context leaf = root.WithCancel().WithTimeout(1h).WithCancel();
  root.Cancel();
  EXPECT_TRUE(leaf.Done());
}

TEST(ContextTest, CancelWithCauseReachesChildren) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  root.CancelWith(ErrShutdown);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), ErrShutdown));
  // The first ending wins.
  child.Cancel();
  EXPECT_TRUE(Is(*child.Err(), ErrShutdown));
}

TEST(ContextTest, ErrTexts) {
  Context bg = Context::Background();
  bg.Cancel();  // no effect
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());

  Context c = bg.WithCancel();
  EXPECT_FALSE(c.Err().has_value());
  c.Cancel();
  EXPECT_EQ(c.Err()->Text(), "context canceled");

  // No wait comes before the checks below, so a deadline already in the past must have ended the
  // context by the time Done() is asked.
  Context expired = bg.WithDeadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(expired.Done());
  EXPECT_EQ(expired.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(*expired.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, DeadlineRunsOnDone) {
  Context ctx = Context::Background().WithTimeout(20ms);
  std::promise<void> fired;
  // Nothing here polls or waits on ctx before the callback fires, so the deadline has to be
  // noticed without help from this thread.
  auto reg = ctx.OnDone([&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(kPatience), std::future_status::ready);
  // The promise is set from inside the callback, so the context must already count as ended while
  // its callbacks run.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, TimedContextsLeaveTheDeadlineQueueOnceTheyEnd) {
  // The queue is shared by the whole process, so the counts below are relative to this starting
  // value.
  const size_t before = detail::PendingDeadlines();
  Context root = Context::Background().WithCancel();
  {
    // Each way a timed context can end or go before its deadline.
    Context cancelled = root.WithTimeout(1h);
    // Adds one entry, not two: the WithCancel step in between has no deadline and is not queued.
    Context with_parent = root.WithCancel().WithTimeout(1h);
    Context errored = root.WithTimeout(1h);
    std::vector<Context> dropped;
    for (int i = 0; i < 100; ++i) dropped.push_back(Context::Background().WithTimeout(1h));
    // 100 dropped contexts plus the three named ones make 103. Clearing the vector leaves 3, the
    // two explicit cancels leave 1, and cancelling root removes with_parent, the last.
    EXPECT_EQ(detail::PendingDeadlines(), before + 103);
    dropped.clear();
    EXPECT_EQ(detail::PendingDeadlines(), before + 3);
    cancelled.Cancel();
    errored.CancelWith(ErrShutdown);
    EXPECT_EQ(detail::PendingDeadlines(), before + 1);
    root.Cancel();
    EXPECT_TRUE(with_parent.Done());
    EXPECT_EQ(detail::PendingDeadlines(), before);
  }
  // A child made of an ended parent is never queued.
  Context late = root.WithTimeout(1h);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(detail::PendingDeadlines(), before);
  // One that reaches its deadline leaves the queue too, and still ends with it.
  Context soon = Context::Background().WithTimeout(1ms);
  // The entry must be gone by the time WaitFor returns, because the count is read straight
  // afterwards.
  ASSERT_TRUE(soon.WaitFor(kPatience));
  EXPECT_TRUE(Is(*soon.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(detail::PendingDeadlines(), before);
}

// Deadlines made on many threads at once, each sooner than the one the watcher sleeps
// until, all end on time and never early; none is missed however the threads interleave
// with the watcher's look at the queues.
TEST(ContextTest, DeadlinesFromManyThreadsEndOnTime) {
  Context far = Context::Background().WithTimeout(1h);  // the watcher sleeps until it
  for (int round = 0; round < 5; ++round) {
    constexpr int kThreads = 24;
    std::atomic<int> early{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          // The offsets run from 0 to 6 ms and neighbouring threads are out of step. With offset 0
          // the deadline may have passed before OnDone is called, so the callback may also run at
          // once on this thread.
          const auto due = Context::Clock::now() + std::chrono::milliseconds((t + i) % 7);
          Context ctx = Context::Background().WithDeadline(due);
          // Declared before reg so that it is destroyed after it: reg's destructor waits for a
          // running callback, which may still be inside set_value().
          std::promise<void> fired;
          auto reg = ctx.OnDone([&] {
            if (Context::Clock::now() < due) ++early;
            fired.set_value();
          });
          // A failed ASSERT returns from this lambda only. It stops this thread's loop, while the
          // other threads and the test go on.
          ASSERT_EQ(fired.get_future().wait_for(kPatience), std::future_status::ready);
          EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
        }
      });
    }
    // Destroying the jthreads joins them, so `early` has its final value when it is read.
    threads.clear();
    EXPECT_EQ(early, 0);
  }
  EXPECT_FALSE(far.Done());
}

TEST(ContextTest, ParentDeadlineEndsChild) {
  Context parent = Context::Background().WithTimeout(20ms);
  Context child = parent.WithCancel();
  ASSERT_TRUE(child.WaitFor(kPatience));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineCappedByParent) {
  // One shared `now` makes the expected time points exact, so they can be compared with equality.
  const auto now = Context::Clock::now();
  Context parent = Context::Background().WithDeadline(now + 1h);
  EXPECT_EQ(parent.WithDeadline(now + 10h).Deadline(), now + 1h);
  EXPECT_EQ(parent.WithDeadline(now + 30min).Deadline(), now + 30min);
  EXPECT_EQ(parent.WithCancel().Deadline(), now + 1h);
}

TEST(ContextTest, WaitUntil) {
  Context ctx = Context::Background().WithCancel();
  // A wait that times out returns false and must leave the context running.
  EXPECT_FALSE(ctx.WaitUntil(Context::Clock::now() + 10ms));
  EXPECT_FALSE(ctx.Done());
  // Declared after ctx, so it is joined before the ctx it captures by reference goes away.
  std::jthread canceller([&] { ctx.Cancel(); });
  EXPECT_TRUE(ctx.WaitFor(kPatience));
  ctx.Wait();  // returns at once once done
}

TEST(ContextTest, OnDoneAfterDoneRunsAtOnce) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  bool ran = false;
  // A plain bool is enough, since the callback has finished on this thread before OnDone returns.
  auto reg = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, CallbacksRunOnceAndResetPreventsThem) {
  Context ctx = Context::Background().WithCancel();
  int kept = 0, reset = 0, dropped = 0, moved = 0;
  auto keep = ctx.OnDone([&] { ++kept; });
  auto gone = ctx.OnDone([&] { ++reset; });
  { auto scoped = ctx.OnDone([&] { ++dropped; }); }
  Context::Registration target;
  // The temporary returned by OnDone is destroyed after the move. Its destructor must not remove
  // the callback that target now holds.
  target = ctx.OnDone([&] { ++moved; });
  gone.Reset();
  ctx.Cancel();
  // If callbacks ran again on a second Cancel(), kept and moved would reach 2.
  ctx.Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(reset, 0);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(moved, 1);
}

TEST(ContextTest, CallbackMayResetItsOwnRegistration) {
  Context ctx = Context::Background().WithCancel();
  // The Registration exists before OnDone is called, so the callback can reach it through the
  // captured pointer while it runs.
  auto reg = std::make_shared<Context::Registration>();
  bool ran = false;
  *reg = ctx.OnDone([&] {
    ran = true;
    reg->Reset();  // must not wait for itself
  });
  ctx.Cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, ResetWaitsForItsRunningCallback) {
  Context ctx = Context::Background().WithCancel();
  std::promise<void> started, release;
  auto released = release.get_future();
  std::atomic<bool> finished{false};
  auto reg = ctx.OnDone([&] {
    started.set_value();
    released.wait_for(kPatience);
    finished = true;
  });
  std::jthread canceller([&] { ctx.Cancel(); });
  // Without this wait Reset() could come before the callback starts and simply remove it, and the
  // test would prove nothing.
  started.get_future().wait();
  auto reset = std::async(std::launch::async, [&] {
    reg.Reset();
    // Read directly after Reset() returns: it is true only if Reset() outlasted the callback.
    return finished.load();
  });
  // While the callback runs, Reset must not return.
  EXPECT_EQ(reset.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(reset.get());
}

TEST(ContextTest, ResetOfAPendingCallbackNeitherWaitsNorRunsIt) {
  // The first callback blocks until another thread has reset the second one; resetting the
  // second must not wait for the first, and the second must then never run.
  Context ctx = Context::Background().WithCancel();
  std::promise<void> reset_done;
  auto reset_future = reset_done.get_future();
  std::atomic<bool> first_saw_reset{false}, second_ran{false};
  auto first = ctx.OnDone(
      [&] { first_saw_reset = reset_future.wait_for(kPatience) == std::future_status::ready; });
  auto second = ctx.OnDone([&] { second_ran = true; });
  std::jthread canceller([&] { ctx.Cancel(); });
  // Returns while the first callback is still blocked, so waiters must learn of the ending before
  // all callbacks have finished. Calling Reset() before this point could merely remove a callback
  // from a running context.
  ASSERT_TRUE(ctx.WaitFor(kPatience));
  second.Reset();
  reset_done.set_value();
  // Once the cancelling thread is joined its callbacks are over, so second_ran can no longer
  // change. The test needs `first` to run ahead of `second`.
  canceller.join();
  EXPECT_TRUE(first_saw_reset);
  EXPECT_FALSE(second_ran);
}

TEST(ContextTest, ConcurrentUse) {
  // Many threads build children, register and drop callbacks while the root is cancelled.
  for (int round = 0; round < 20; ++round) {
    Context root = Context::Background().WithCancel();
    std::atomic<int> ended{0};
    constexpr int kThreads = 8;
    {
      // The inner scope ends by joining the threads, which makes `ended` final before it is
      // compared.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          Context child = root.WithTimeout(1h);
          for (int i = 0; i < 50; ++i) {
            auto reg = child.OnDone([] {});
            // Thread 0 cancels halfway through its own loop, so other threads may be creating
            // children, registering or dropping callbacks before, during or after the
            // cancellation. Each of them must still see its child end.
            if (t == 0 && i == 25) root.Cancel();
          }
          if (child.WaitFor(kPatience)) ++ended;
        });
      }
    }
    EXPECT_EQ(ended, kThreads);
  }
}

}  // namespace
}  // namespace tarno::base
