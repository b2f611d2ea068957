// The fatal-error queue: accept tasks post the error that ended them; start-up's wait takes
// the first. Posting never blocks (one slot per task that can post).
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::server::boot {

class FatalQueue {
 public:
  explicit FatalQueue(size_t capacity) : capacity_(capacity) {}

  // Queues `err`; dropped when the queue is full (only the first error is ever read).
  void Post(base::Error err);

  // The first queued error, or nullopt once `ctx` ends with nothing queued.
  std::optional<base::Error> Wait(const base::Context& ctx);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Error> errors_;
};

}  // namespace tarno::server::boot
