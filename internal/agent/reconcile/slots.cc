#include "internal/agent/reconcile/slots.h"

#include <algorithm>

namespace tarno::agent::reconcile {

base::Status fifoSemaphore::Acquire(const base::Context& ctx) {
  // Registered before the lock is taken: it runs at once when `ctx` has already ended, and
  // its removal (at the end of this call) waits for a run in progress, which needs mu_.
  auto wake = ctx.OnDone([this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  const uint64_t me = next_++;
  queue_.push_back(me);
  cv_.wait(l, [&] { return ctx.Done() || (queue_.front() == me && free_ > 0); });
  if (ctx.Done()) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), me));
    l.unlock();
    cv_.notify_all();  // the next waiter may be first now
    return base::Fail(*ctx.Err());
  }
  queue_.pop_front();
  --free_;
  const bool more = free_ > 0 && !queue_.empty();
  l.unlock();
  if (more) cv_.notify_all();
  return {};
}

void fifoSemaphore::Release() {
  {
    std::lock_guard l(mu_);
    ++free_;
  }
  cv_.notify_all();
}

size_t fifoSemaphore::Waiting() {
  std::lock_guard l(mu_);
  return queue_.size();
}

}  // namespace tarno::agent::reconcile
