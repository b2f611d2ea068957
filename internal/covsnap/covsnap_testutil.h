// Test helpers for covsnap: a logger whose records a test can wait for, and a SIGUSR1
// observer that tells when the dispatcher has handled a signal sent to the process.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/signals.h"

namespace tarno::covsnap::testutil {

using namespace std::chrono_literals;

class LogCapture {
 public:
  LogCapture() : logger_([this](std::string_view line) { Add(line); }, base::Level::Debug, clock_) {}

  base::Logger& logger() { return logger_; }

  // Called on the writing thread inside each record, after it has been stored; lets a test
  // hold the writer there.
  void SetHook(std::function<void(size_t record_count)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  // Waits until at least `n` records contain `text`; false when `limit` passes first.
  bool WaitFor(std::string_view text, size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return CountLocked(text) >= n; });
  }

  size_t Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return CountLocked(text);
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Add(std::string_view line) {
    std::function<void(size_t)> hook;
    size_t count;
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      count = lines_.size();
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook(count);
  }

  size_t CountLocked(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  base::FakeClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::function<void(size_t)> hook_;
  base::Logger logger_;  // last: its sink uses the members above
};

// Counts SIGUSR1 deliveries. Subscribe it after the code under test: the dispatcher calls
// subscribers in order, so once the observer has seen a signal, earlier subscribers have
// been called for it too.
class SignalObserver {
 public:
  explicit SignalObserver(base::SignalDispatcher& d)
      : sub_(d.Subscribe(SIGUSR1, [this](int) {
          {
            std::lock_guard lock(mu_);
            ++seen_;
          }
          cv_.notify_all();
        })) {}

  // Sends SIGUSR1 to the process and waits until the dispatcher has handled it.
  bool SendAndWait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    const int want = seen_ + 1;
    lock.unlock();
    ::kill(::getpid(), SIGUSR1);
    lock.lock();
    return cv_.wait_for(lock, limit, [&] { return seen_ >= want; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
  base::SignalDispatcher::Subscription sub_;  // last: its callback uses the members above
};

}  // namespace tarno::covsnap::testutil
