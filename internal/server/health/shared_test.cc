// SharedProbe over a probe the test holds until it answers.
#include "internal/server/health/shared.h"

#include <chrono>
#include <condition_variable>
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

// Callers on threads of their own, each under a context of its own.
class Callers {
 public:
  explicit Callers(SharedProbe& p) : probe_(p) {}
  ~Callers() { JoinAll(); }
  size_t Start(base::Context ctx) {
    size_t i = results_.size();
    results_.emplace_back();
    threads_.emplace_back([this, i, ctx] {
      base::Status st = probe_(ctx);
      std::lock_guard lk(mu_);
      results_[i] = std::move(st);
    });
    return i;
  }
  void Join(size_t i) { threads_[i].join(); }
  void JoinAll() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  base::Status Result(size_t i) {
    std::lock_guard lk(mu_);
    return *results_[i];
  }

 private:
  SharedProbe& probe_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::optional<base::Status>> results_;  // sized before any thread starts
};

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
TEST(SharedProbeTest, ConcurrentCallersShareOneRunAndItsResult) {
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
      Callers callers(shared);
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
TEST(SharedProbeTest, CallerWhoseContextEndsFirstLeavesTheOthersTheirResult) {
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
    Callers callers(shared);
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
TEST(SharedProbeTest, CallerAfterTheRunEndedStartsANewOne) {
  HeldProbe db;
  SharedProbe shared([&db](const base::Context& ctx) { return db.Call(ctx); });
  Callers callers(shared);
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
TEST(SharedProbeTest, ThrowingProbeFailsItsRun) {
  SharedProbe shared([](const base::Context&) -> base::Status {
    throw std::runtime_error("out of handles");
  });
  base::Status st = shared(Long());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unexpected exception: out of handles");
}

}  // namespace
}  // namespace tarno::server::health
