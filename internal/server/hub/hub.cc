#include "internal/server/hub/hub.h"

#include <utility>

namespace tarno::server::hub {

WakeQueue::Event WakeQueue::Wait(const base::Context& ctx) {
  // Registered before taking mu_: the callback runs at once when ctx has already ended,
  // and it takes mu_ itself. The lock is released before the registration is destroyed,
  // since destroying it waits for a running callback.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || pending_ || ctx.Done(); });
  if (closed_) return Event::Closed;
  if (ctx.Done()) return Event::Canceled;
  pending_ = false;
  return Event::Wake;
}

WakeQueue::Event WakeQueue::Poll() {
  std::lock_guard lk(mu_);
  if (closed_) return Event::Closed;
  if (!pending_) return Event::Empty;
  pending_ = false;
  return Event::Wake;
}

void WakeQueue::SetNotify(std::function<void()> fn) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(fn));
  std::lock_guard lk(mu_);
  notify_ = std::move(shared);
}

void WakeQueue::Notify() {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lk(mu_);
    fn = notify_;
  }
  if (fn) (*fn)();
}

bool WakeQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool WakeQueue::Offer() {
  std::lock_guard lk(mu_);
  if (closed_ || pending_) return false;
  pending_ = true;
  cv_.notify_all();
  return true;
}

bool WakeQueue::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  return true;
}

Subscription::Subscription(Subscription&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)),
      host_id_(std::move(other.host_id_)),
      queue_(std::move(other.queue_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Cancel();
    hub_ = std::exchange(other.hub_, nullptr);
    host_id_ = std::move(other.host_id_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void Subscription::Cancel() {
  if (hub_ == nullptr) return;
  std::exchange(hub_, nullptr)->Unsubscribe(host_id_, queue_.get());
}

Subscription Hub::Subscribe(std::string_view host_id) {
  auto queue = std::make_shared<WakeQueue>();
  std::shared_ptr<WakeQueue> replaced;
  {
    std::lock_guard lk(mu_);
    auto [it, inserted] = queues_.try_emplace(std::string(host_id), queue);
    if (!inserted) {
      if (it->second->Close()) replaced = it->second;
      it->second = queue;
    }
  }
  if (replaced) replaced->Notify();
  return Subscription(this, std::string(host_id), std::move(queue));
}

void Hub::Poke(std::string_view host_id) {
  // The offer happens under mu_, so a queue is never closed in the middle of it; its
  // holder is told after mu_ is released, since telling it may start work.
  std::shared_ptr<WakeQueue> woken;
  {
    std::lock_guard lk(mu_);
    auto it = queues_.find(host_id);
    if (it != queues_.end() && it->second->Offer()) woken = it->second;
  }
  if (woken) woken->Notify();
}

void Hub::Unsubscribe(const std::string& host_id, const WakeQueue* queue) {
  std::shared_ptr<WakeQueue> closed;
  {
    std::lock_guard lk(mu_);
    auto it = queues_.find(host_id);
    if (it == queues_.end() || it->second.get() != queue) return;  // replaced meanwhile
    if (it->second->Close()) closed = it->second;
    queues_.erase(it);
  }
  if (closed) closed->Notify();
}

}  // namespace tarno::server::hub
