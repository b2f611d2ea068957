#include "internal/server/httpserver/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/wait_testutil.h"

namespace tarno::server::httpserver {
namespace {

using namespace std::chrono_literals;

class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);  // notify under the lock: a waiter may destroy the gate next
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkerPool, BlockedTasksDoNotHoldUpOthersUntilTheCap) {
  WorkerPool pool(0, 3, 50ms);
  Gate release;
  Gate started[3];
  std::atomic<int> running{0};
  for (auto& s : started) {
    pool.Submit([&] {
      ++running;
      s.Open();
      release.WaitFor(30s);
      --running;
    });
  }
  for (auto& s : started) ASSERT_TRUE(s.WaitFor(10s));  // three at once: the pool grew
  EXPECT_EQ(running.load(), 3);

  Gate fourth;
  pool.Submit([&] { fourth.Open(); });  // beyond the cap: queued
  EXPECT_FALSE(fourth.WaitFor(0ms));
  release.Open();
  EXPECT_TRUE(fourth.WaitFor(10s));
}

TEST(WorkerPool, ReusesIdleThreadsAndRunsEverythingBeforeDestruction) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(1, 4, 20ms);
    for (int round = 0; round < 50; ++round) {
      Gate g;
      pool.Submit([&] {
        ++done;
        g.Open();
      });
      ASSERT_TRUE(g.WaitFor(10s));
    }
    for (int i = 0; i < 100; ++i) pool.Submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 150);
}

TEST(WorkerPool, IdleThreadsRetireDownToTheMinimum) {
  WorkerPool pool(2, 8, 50ms);
  EXPECT_EQ(pool.Live(), 2u);  // the minimum is there from the start, idle
  Gate release;
  std::atomic<int> running{0};
  for (int i = 0; i < 8; ++i) {
    pool.Submit([&] {
      ++running;
      release.WaitFor(20s);
    });
  }
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return running.load() == 8; }, 20s));
  EXPECT_EQ(pool.Live(), 8u);  // all blocked at once: one thread each
  release.Open();
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return pool.Live() == 2; }, 20s))
      << "live threads: " << pool.Live();
  // The two kept threads stay, and still serve.
  std::this_thread::sleep_for(200ms);  // several idle periods pass
  EXPECT_EQ(pool.Live(), 2u);
  Gate ran;
  pool.Submit([&] { ran.Open(); });
  EXPECT_TRUE(ran.WaitFor(20s));
}

TEST(WorkerPool, ATaskThatThrowsLeavesItsThreadServing) {
  // One thread only: the tasks after the throwing ones must run on the very thread that
  // caught the throws.
  WorkerPool pool(1, 1, 10s);
  pool.Submit([] { throw std::length_error("field value too large"); });
  pool.Submit([] { throw 42; });
  Gate after;
  pool.Submit([&] { after.Open(); });
  EXPECT_TRUE(after.WaitFor(10s));
}

}  // namespace
}  // namespace tarno::server::httpserver
