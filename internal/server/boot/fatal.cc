/*
 * Hands errors from posting threads to a waiter through a bounded queue.
 */
#include "internal/server/boot/fatal.h"

namespace tarno::server::boot {

void FatalQueue::Post(base::Error err) {
  {
    std::lock_guard lk(mu_);
    if (errors_.size() >= capacity_) return;
    errors_.push_back(std::move(err));
  }
  cv_.notify_all();
}

std::optional<base::Error> FatalQueue::Wait(const base::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    // Without the lock, a wake could fall between the waiter's check and its sleep, and be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !errors_.empty() || ctx.Done(); });
  if (errors_.empty()) return std::nullopt;
  // Copied, not removed.
  return errors_.front();
}

}  // namespace tarno::server::boot
