// Test helper: a logger whose records a test can read and wait for.
//
// LogCapture hands out a Logger to inject; DefaultLogCapture also installs itself as the
// process's default logger for its lifetime (for code that logs through base::Log()) and
// puts a standard-error logger back when it goes.
//
// Thread-safety: every method is safe for concurrent use; records may arrive from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace tarno::base::testutil {

class LogCapture {
 public:
  // Records at every level, stamped by the system clock.
  LogCapture() : LogCapture(SystemClock()) {}
  explicit LogCapture(const Clock& clock, Level min = Level::Debug);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  virtual ~LogCapture() = default;

  Logger& logger() { return logger_; }
  // A sink that appends to this capture; it must not outlive it.
  Sink sink();

  std::vector<std::string> Lines() const;
  // Every record, each followed by a newline.
  std::string All() const;
  // The records holding `text`.
  std::vector<std::string> Matching(std::string_view text) const;
  size_t Count(std::string_view text) const;
  // Waits until at least `n` records hold `text`; whether they did within `within`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds within, size_t n = 1);
  void Clear();

 private:
  void Add(std::string_view line);
  size_t CountLocked(std::string_view text) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  Logger logger_;  // last: its sink uses the members above
};

class DefaultLogCapture : public LogCapture {
 public:
  explicit DefaultLogCapture(Level min = Level::Info);
  ~DefaultLogCapture() override;
};

}  // namespace tarno::base::testutil
