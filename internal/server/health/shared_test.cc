// SharedProbe over a probe the test holds until it answers.
#include "internal/server/health/shared.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarno::server::health {
namespace {

using namespace std::chrono_literals;

// A database ping that counts its calls and returns only when the test gives it an answer,
// or when its context ends.
class HeldProbe {
 public:
  base::Status Call(const base::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return answer_.has_value() || ctx.Done(); });
    if (!answer_) {
      ++ended_;
      return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    }
    base::Status st = std::move(*answer_);
    answer_.reset();
    return st;
  }
  // Lets the call under way (or the next one) return `st`.
  void Answer(base::Status st) {
    std::lock_guard lk(mu_);
    answer_ = std::move(st);
    cv_.notify_all();
  }
  void WaitCalls(int n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return calls_ >= n; })) << calls_;
  }
  void WaitEnded(int n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return ended_ >= n; })) << ended_;
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int ended_ = 0;  // calls that returned because their context ended
  std::optional<base::Status> answer_;
};

// How a caller waits: blocking on a thread of its own, or joining with a callback and
// making its runs, if any, on a thread started for each.
enum class Kind { kBlocking, kJoining };

// Callers each under a context of its own, all of one kind.
class Callers {
 public:
  Callers(SharedProbe& p, Kind kind) : probe_(p), kind_(kind) {}
  ~Callers() { JoinAll(); }
  size_t Start(base::Context ctx) {
    size_t i;
    {
      std::lock_guard lk(mu_);
      i = results_.size();
      results_.emplace_back();
    }
    if (kind_ == Kind::kBlocking) {
      Spawn([this, i, ctx] { Set(i, probe_(ctx)); });
    } else {
      probe_.Join(ctx, [this](std::function<void()> work) { Spawn(std::move(work)); },
                  [this, i](base::Status st) { Set(i, std::move(st)); });
    }
    return i;
  }
  // Waits for caller i's result.
  void Join(size_t i) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return results_[i].has_value(); })) << i;
  }
  void JoinAll() {
    size_t n;
    {
      std::lock_guard lk(mu_);
      n = results_.size();
    }
    for (size_t i = 0; i < n; ++i) Join(i);
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  base::Status Result(size_t i) {
    std::lock_guard lk(mu_);
    return *results_[i];
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return results_.size();
  }
  // Threads started: one per blocking caller, one per run a joining caller made.
  int Spawned() {
    std::lock_guard lk(mu_);
    return spawned_;
  }

 private:
  void Spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    ++spawned_;
    threads_.emplace_back(std::move(fn));
  }
  void Set(size_t i, base::Status st) {
    std::lock_guard lk(mu_);
    results_[i] = std::move(st);
    cv_.notify_all();
  }

  SharedProbe& probe_;
  const Kind kind_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  int spawned_ = 0;
  std::deque<std::optional<base::Status>> results_;  // stable while callers set them
};

class SharedProbeTest : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, SharedProbeTest,
                         ::testing::Values(Kind::kBlocking, Kind::kJoining),
                         [](const auto& info) {
                           return info.param == Kind::kBlocking ? "Blocking" : "Joining";
                         });

base::Context Long() { return base::Context::Background().WithTimeout(30s); }

void WaitCallers(SharedProbe& p, int n) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (p.Callers() != n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(p.Callers(), n);
}

// Concurrent callers share one ping, and every one of them gets its result, a failure as
// much as a success.
TEST_P(SharedProbeTest, ConcurrentCallersShareOneRunAndItsResult) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
  } cases[] = {{"healthy", std::nullopt}, {"failing", "database is locked"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldProbe db;
    SharedProbe shared([&db](const base::Context& ctx) { return db.Call(ctx); });
    constexpr int kCallers = 16;
    {
      Callers callers(shared, GetParam());
      callers.Start(Long());
      db.WaitCalls(1);
      for (int i = 1; i < kCallers; ++i) callers.Start(Long());
      WaitCallers(shared, kCallers);
      db.Answer(c.failure ? base::Status(base::Fail(*c.failure)) : base::Status());
      callers.JoinAll();
      for (size_t i = 0; i < kCallers; ++i) {
        base::Status st = callers.Result(i);
        if (c.failure) {
          ASSERT_FALSE(st) << i;
          EXPECT_EQ(st.error().Text(), *c.failure) << i;
        } else {
          EXPECT_TRUE(st) << i;
        }
      }
    }
    EXPECT_EQ(db.calls(), 1);
    EXPECT_EQ(shared.Callers(), 0);
  }
}

// A caller whose context ends first gives up with its own error at once and leaves the
// others their result. A caller that was only waiting leaves the ping alone; the caller
// making the ping has it cut short by its context, and the others then ping again rather
// than take an outcome that was that caller's alone.
TEST_P(SharedProbeTest, CallerWhoseContextEndsFirstLeavesTheOthersTheirResult) {
  struct Case {
    const char* name;
    bool maker;   // the caller that leaves is the one that started the ping
    bool cancel;  // its context is cancelled rather than timing out
    int pings;
  } cases[] = {
      {"waiting caller, deadline", false, false, 1},
      {"waiting caller, cancelled", false, true, 1},
      {"pinging caller, deadline", true, false, 2},
      {"pinging caller, cancelled", true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldProbe db;
    SharedProbe shared([&db](const base::Context& ctx) { return db.Call(ctx); });
    Callers callers(shared, GetParam());
    base::Context leaving = c.cancel ? base::Context::Background().WithCancel()
                                     : base::Context::Background().WithTimeout(1s);
    std::vector<size_t> staying;
    size_t early;
    if (c.maker) {
      early = callers.Start(leaving);
      db.WaitCalls(1);
      staying.push_back(callers.Start(Long()));
      staying.push_back(callers.Start(Long()));
    } else {
      staying.push_back(callers.Start(Long()));
      db.WaitCalls(1);
      early = callers.Start(leaving);
      staying.push_back(callers.Start(Long()));
    }
    if (c.cancel) {
      WaitCallers(shared, 3);
      leaving.Cancel();
    }
    callers.Join(early);
    base::Status st = callers.Result(early);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(c.cancel ? base::ErrCanceled : base::ErrDeadlineExceeded))
        << st.error().Text();
    db.WaitCalls(c.pings);
    WaitCallers(shared, 2);
    db.Answer({});
    callers.JoinAll();
    for (size_t i : staying) EXPECT_TRUE(callers.Result(i)) << i;
    EXPECT_EQ(db.calls(), c.pings);
    EXPECT_EQ(db.ended(), c.pings - 1);
  }
}

// A result is never handed to a caller that arrives after the run ended: the next caller
// pings again and gets the new answer.
TEST_P(SharedProbeTest, CallerAfterTheRunEndedStartsANewOne) {
  HeldProbe db;
  SharedProbe shared([&db](const base::Context& ctx) { return db.Call(ctx); });
  Callers callers(shared, GetParam());
  size_t a = callers.Start(Long());
  db.WaitCalls(1);
  db.Answer({});
  callers.Join(a);
  EXPECT_TRUE(callers.Result(a));
  EXPECT_EQ(shared.Callers(), 0);

  size_t b = callers.Start(Long());
  db.WaitCalls(2);
  db.Answer(base::Fail("disk I/O error"));
  callers.Join(b);
  ASSERT_FALSE(callers.Result(b));
  EXPECT_EQ(callers.Result(b).error().Text(), "disk I/O error");
  EXPECT_EQ(db.calls(), 2);
}

// A probe that throws fails its run instead of ending the process.
TEST_P(SharedProbeTest, ThrowingProbeFailsItsRun) {
  SharedProbe shared([](const base::Context&) -> base::Status {
    throw std::runtime_error("out of handles");
  });
  Callers callers(shared, GetParam());
  size_t i = callers.Start(Long());
  callers.Join(i);
  base::Status st = callers.Result(i);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unexpected exception: out of handles");
}

// Blocking and joining callers share one run; of the joining ones only a caller that makes
// a run has a thread for it, so a burst of them waits on one thread in all.
TEST(SharedProbeMixedTest, BlockingAndJoiningCallersShareOneRun) {
  struct Case {
    const char* name;
    Kind maker;
    int threads;  // threads the joining callers were given
  } cases[] = {{"blocking maker", Kind::kBlocking, 0}, {"joining maker", Kind::kJoining, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldProbe db;
    SharedProbe shared([&db](const base::Context& ctx) { return db.Call(ctx); });
    Callers blocking(shared, Kind::kBlocking), joining(shared, Kind::kJoining);
    (c.maker == Kind::kBlocking ? blocking : joining).Start(Long());
    db.WaitCalls(1);
    for (int i = 0; i < 8; ++i) {
      blocking.Start(Long());
      joining.Start(Long());
    }
    WaitCallers(shared, 17);
    db.Answer(base::Fail("database is locked"));
    blocking.JoinAll();
    joining.JoinAll();
    for (Callers* cs : {&blocking, &joining}) {
      for (size_t i = 0; i < cs->Size(); ++i) {
        ASSERT_FALSE(cs->Result(i)) << i;
        EXPECT_EQ(cs->Result(i).error().Text(), "database is locked") << i;
      }
    }
    EXPECT_EQ(joining.Spawned(), c.threads);
    EXPECT_EQ(db.calls(), 1);
    EXPECT_EQ(shared.Callers(), 0);
  }
}

// Tasks a Deliverer hands over, run when the test says on a thread of their own.
class HeldDeliveries {
 public:
  void Hand(std::function<void()> task) {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
    ++handed_;
    cv_.notify_all();
  }
  void WaitHanded(int n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return handed_ >= n; })) << handed_;
  }
  int handed() {
    std::lock_guard lk(mu_);
    return handed_;
  }
  // Runs the tasks handed over so far on a new thread; returns that thread's id.
  std::thread::id RunHanded() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lk(mu_);
      tasks.swap(tasks_);
    }
    std::thread::id id;
    std::thread([&] {
      id = std::this_thread::get_id();
      for (auto& t : tasks) t();
    }).join();
    return id;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> tasks_;
  int handed_ = 0;
};

// Joining callers that pass a Deliverer have a run's outcome through the Deliverer of the
// caller that made it, once per run, and from nowhere else: the thread that made the run
// is free meanwhile, so a caller arriving after the run ended starts the next at once.
TEST(SharedProbeDeliveryTest, OutcomeOfARunComesThroughItsMakersDeliverer) {
  HeldProbe db;
  SharedProbe shared([&db](const base::Context& ctx) { return db.Call(ctx); });
  HeldDeliveries deliveries;
  std::mutex mu;
  std::vector<std::thread> runs;
  std::vector<std::optional<std::pair<base::Status, std::thread::id>>> results(5);
  auto join = [&](size_t i) {
    shared.Join(
        Long(),
        [&](std::function<void()> work) {
          std::lock_guard lk(mu);
          runs.emplace_back(std::move(work));
        },
        [&](std::function<void()> task) { deliveries.Hand(std::move(task)); },
        [&, i](base::Status st) {
          std::lock_guard lk(mu);
          results[i].emplace(std::move(st), std::this_thread::get_id());
        });
  };
  auto given = [&] {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& r : results) n += r.has_value();
    return n;
  };
  join(0);
  db.WaitCalls(1);
  for (size_t i = 1; i < 4; ++i) join(i);
  WaitCallers(shared, 4);
  db.Answer({});
  deliveries.WaitHanded(1);
  EXPECT_EQ(given(), 0);
  join(4);  // after the run ended: a run of its own, while the last is not yet delivered
  db.WaitCalls(2);
  std::thread::id first = deliveries.RunHanded();
  EXPECT_EQ(given(), 4);
  db.Answer(base::Fail("database is locked"));
  deliveries.WaitHanded(2);
  std::thread::id second = deliveries.RunHanded();
  {
    std::lock_guard lk(mu);
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(results[i]) << i;
      EXPECT_TRUE(results[i]->first) << i;
      EXPECT_EQ(results[i]->second, first) << i;
    }
    ASSERT_TRUE(results[4]);
    ASSERT_FALSE(results[4]->first);
    EXPECT_EQ(results[4]->first.error().Text(), "database is locked");
    EXPECT_EQ(results[4]->second, second);
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(deliveries.handed(), 2);
  EXPECT_EQ(db.calls(), 2);
  EXPECT_EQ(shared.Callers(), 0);
}

}  // namespace
}  // namespace tarno::server::health
