/*
 * Serves wall-clock time from one stateless shared object, or from a stored time that Now, Set and
 * Advance guard with one mutex.
 */
#include "internal/base/clock.h"

namespace tarno::base {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock* clock = new RealClock();  // never destroyed: usable during exit
  return *clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

FakeClock::TimePoint FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lk(mu_);
  now_ = t;
}

// Reads and writes under one lock, so concurrent advances add up; a negative d moves time back.
void FakeClock::Advance(std::chrono::system_clock::duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
}

}  // namespace tarno::base
