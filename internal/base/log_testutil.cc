/*
 * Stores log lines in a vector under one mutex so that tests can search them or wait for them.
 * Lines enter through Add, called by the capture's own logger or by another logger built on
 * sink(). Add then wakes the threads in WaitFor, which count again. The readers return copies, so
 * results stay valid while more records arrive.
 */
#include "internal/base/log_testutil.h"

#include <memory>

namespace tarno::base::testutil {

LogCapture::LogCapture(const Clock& clock, Level min)
    : logger_([this](std::string_view line) { Add(line); }, min, clock) {}

Sink LogCapture::sink() {
  return [this](std::string_view line) { Add(line); };
}

void LogCapture::Add(std::string_view line) {
  {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  // Notified after the lock is released, so a woken thread can take it at once. All are woken
  // because they may wait for different texts.
  cv_.notify_all();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::string LogCapture::All() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& l : lines_) out.append(l).push_back('\n');
  return out;
}

std::vector<std::string> LogCapture::Matching(std::string_view text) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

// The caller must hold mu_. Counts records, not occurrences: a line holding `text` twice adds 1,
// and an empty `text` matches every line.
size_t LogCapture::CountLocked(std::string_view text) const {
  size_t n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

size_t LogCapture::Count(std::string_view text) const {
  std::lock_guard lk(mu_);
  return CountLocked(text);
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds within, size_t n) {
  std::unique_lock lk(mu_);
  // The condition is tested before sleeping, so records from before the call count too. It runs
  // with mu_ held, and calling Count here would lock the mutex twice.
  return cv_.wait_for(lk, within, [&] { return CountLocked(text) >= n; });
}

void LogCapture::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

DefaultLogCapture::DefaultLogCapture(Level min) : LogCapture(SystemClock(), min) {
  // A second Logger, separate from logger(), that feeds the same lines.
  SetDefaultLogger(std::make_unique<Logger>(sink(), min, SystemClock()));
}

DefaultLogCapture::~DefaultLogCapture() {
  // Runs before the base's members are destroyed, so the default is replaced while the capture is
  // still whole.
  SetDefaultLogger(std::make_unique<Logger>(StderrSink(), Level::Info, SystemClock()));
}

}  // namespace tarno::base::testutil
