#include "internal/base/taskgroup.h"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

#include "internal/base/context.h"

namespace tarno::base {
namespace {

TEST(TaskGroup, WaitJoinsEveryTaskIncludingThoseStartedByTasks) {
  std::atomic<int> ran{0};
  Context stop = Context::Background().WithCancel();
  TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    g.Go([&] {
      stop.Wait();
      // A task that starts another before it ends: Wait must join that one too.
      g.Go([&] { ran.fetch_add(1); });
      ran.fetch_add(1);
    });
  }
  EXPECT_EQ(g.Running(), 8u);
  stop.Cancel();
  g.Wait();
  EXPECT_EQ(ran.load(), 16);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, GoJoinsFinishedTasks) {
  TaskGroup g;
  for (int i = 0; i < 50; ++i) {
    std::latch done(1);
    g.Go([&done] { done.count_down(); });
    done.wait();
  }
  // Each Go reaps what has finished, so a long-lived group does not keep its dead threads
  // (only those whose last step was still under way when the next Go came).
  Context hold = Context::Background().WithCancel();
  g.Go([hold] { hold.Wait(); });
  g.Go([hold] { hold.Wait(); });
  EXPECT_LT(g.Running(), 52u);
  EXPECT_GE(g.Running(), 2u);
  hold.Cancel();
  g.Wait();
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, WaitOnEmptyGroupAndConcurrentWaits) {
  TaskGroup g;
  g.Wait();
  Context stop = Context::Background().WithCancel();
  std::atomic<bool> task_done{false};
  g.Go([&] {
    stop.Wait();
    task_done = true;
  });
  std::atomic<int> waiters_saw_done{0};
  TaskGroup waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.Go([&] {
      g.Wait();
      if (task_done) waiters_saw_done.fetch_add(1);
    });
  }
  stop.Cancel();
  waiters.Wait();
  EXPECT_EQ(waiters_saw_done.load(), 3);
}

}  // namespace
}  // namespace tarno::base
