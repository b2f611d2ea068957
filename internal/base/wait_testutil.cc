/*
 * Polls a condition, sleeping between looks; the deadline is on the steady clock, so changes to
 * the system time cannot stretch or shorten it.
 */
#include "internal/base/wait_testutil.h"

#include <thread>

namespace tarno::base::testutil {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds within,
               std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace tarno::base::testutil
