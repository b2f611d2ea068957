// Wall-clock time as an injected collaborator.
//
// Code that stamps or compares wall-clock times takes a `const Clock&` so that tests can
// substitute a FakeClock. Deadlines and time-outs use the steady clock through Context
// instead.
//
// Thread-safety: SystemClock() and FakeClock are safe for concurrent use.
#pragma once

#include <chrono>
#include <mutex>

namespace tarno::base {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The system's real-time clock; lives for the whole process.
const Clock& SystemClock();

// A clock that stands still until told otherwise; for tests.
class FakeClock : public Clock {
 public:
  // Starts at `start`, by default 2026-01-01T00:00:00Z.
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1767225600)));
  TimePoint Now() const override;
  void Set(TimePoint t);
  void Advance(std::chrono::system_clock::duration d);

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

}  // namespace tarno::base
