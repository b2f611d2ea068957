// The create slots' semaphore (internal to the package).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::agent::reconcile {

// A counting semaphore that hands its places out in the order the waiters came, so that no
// VM waits for a slot while later ones overtake it. Safe for concurrent use.
class fifoSemaphore {
 public:
  explicit fifoSemaphore(int64_t places) : free_(places) {}

  // Takes a place once every earlier waiter has one and a place is free; the context's
  // error, and no place, when `ctx` ends first.
  base::Status Acquire(const base::Context& ctx);
  // Gives one place back.
  void Release();
  // How many callers wait now; for observers such as tests.
  size_t Waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;                // guarded by mu_
  uint64_t next_ = 0;           // the next waiter's ticket; guarded by mu_
  std::deque<uint64_t> queue_;  // tickets of the waiters, oldest first; guarded by mu_
};

}  // namespace tarno::agent::reconcile
