#include "internal/server/syncsvc/pushers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarno::server::syncsvc {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = std::chrono::seconds(20);

// Jobs that block until released, counting how many have finished.
class Gate {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return open_; });
      ++finished_;
      cv_.notify_all();
    };
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFinished(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return finished_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int finished_ = 0;
};

// Starts system threads until told to fail every later start.
class Starter final : public base::ThreadStarter {
 public:
  explicit Starter(int allowed) : allowed_(allowed) {}
  base::Result<base::Thread> Start(size_t stack_size, std::function<void()> fn) override {
    if (starts_.fetch_add(1) >= allowed_) {
      return base::Fail("start thread: Resource temporarily unavailable");
    }
    return base::SystemThreads().Start(stack_size, std::move(fn));
  }

 private:
  const int allowed_;
  std::atomic<int> starts_{0};
};

bool Within(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// However many jobs block, the next one runs at once; once they are over, the idle
// workers beyond the limit end.
TEST(PushWorkersTest, BlockedJobsHoldBackNoOtherAndIdleWorkersAreCapped) {
  Starter starter(1 << 20);
  PushWorkers workers(starter, 64 * 1024, 2);
  Gate blocked;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(workers.Run(blocked.Job()));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(workers.Run([&] { ran = true; }));
  EXPECT_TRUE(Within([&] { return ran.load(); }));
  EXPECT_GE(workers.Workers(), 7u);

  blocked.Open();
  ASSERT_TRUE(blocked.WaitFinished(6));
  EXPECT_TRUE(Within([&] { return workers.Workers() <= 2; })) << workers.Workers();
  // The workers kept take the next jobs.
  ran = false;
  ASSERT_TRUE(workers.Run([&] { ran = true; }));
  EXPECT_TRUE(Within([&] { return ran.load(); }));
}

// Out of threads: with no worker at all a job is refused (and not run); with busy workers
// it waits for the first of them.
TEST(PushWorkersTest, OutOfThreadsQueuesForBusyWorkersOrRefuses) {
  {
    Starter none(0);
    PushWorkers workers(none, 64 * 1024, 2);
    bool ran = false;
    auto st = workers.Run([&] { ran = true; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "start thread: Resource temporarily unavailable");
    EXPECT_FALSE(ran);
  }
  Starter one(1);
  PushWorkers workers(one, 64 * 1024, 2);
  Gate blocked;
  ASSERT_TRUE(workers.Run(blocked.Job()));  // the one worker; its spare cannot be made
  std::atomic<bool> ran{false};
  ASSERT_TRUE(workers.Run([&] { ran = true; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());  // behind the blocked job
  blocked.Open();
  EXPECT_TRUE(Within([&] { return ran.load(); }));
}

}  // namespace
}  // namespace tarno::server::syncsvc
