/*
 * Passes change signals through one-token queues with two levels of locks: notify holds the list's
 * mutex while Offer takes each queue's own. Waiting and taking use only the queue's mutex, so a
 * sleeping subscriber doesn't hold up the list. The removal function captures the notifier and
 * must not run after its destruction.
 */
#include "internal/server/api/notifier.h"

#include <algorithm>

namespace tarno::server::api {

bool notifier::WakeQueue::Wait(const base::Context& ctx) {
  // Taking mu_ before notifying keeps the context's end from falling between Wait's check and its
  // sleep, where the wakeup would be lost.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return token_ || ctx.Done(); });
  // A token wins over an ended context: with both present, Wait returns true.
  if (!token_) return false;
  token_ = false;
  return true;
}

bool notifier::WakeQueue::TryTake() {
  std::lock_guard lk(mu_);
  return std::exchange(token_, false);
}

void notifier::WakeQueue::Offer() {
  {
    std::lock_guard lk(mu_);
    token_ = true;
  }
  cv_.notify_all();
}

std::pair<std::shared_ptr<notifier::WakeQueue>, std::function<void()>> notifier::subscribe() {
  auto q = std::make_shared<WakeQueue>();
  {
    std::lock_guard lk(mu_);
    subs_.push_back(q);
  }
  const WakeQueue* id = q.get();
  return {q, [this, id] {
            std::lock_guard lk(mu_);
            subs_.erase(std::remove_if(subs_.begin(), subs_.end(),
                                       [&](const auto& s) { return s.get() == id; }),
                        subs_.end());
          }};
}

void notifier::notify() {
  std::lock_guard lk(mu_);
  for (const auto& q : subs_) q->Offer();
}

}  // namespace tarno::server::api
