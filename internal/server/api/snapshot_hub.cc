#include "internal/server/api/snapshot_hub.h"

#include <algorithm>
#include <condition_variable>
#include <set>

namespace tarno::server::api {

// A subscriber's slot: room for one snapshot, the newest.
struct SnapshotHub::Subscription::Slot {
  std::mutex mu;
  std::condition_variable cv;
  Snapshot value;

  void Put(Snapshot s) {
    {
      std::lock_guard lk(mu);
      value = std::move(s);  // a snapshot not yet taken is stale now
    }
    cv.notify_all();
  }
};

SnapshotHub::Subscription::Subscription(SnapshotHub* hub, std::string tenant,
                                        std::shared_ptr<Slot> slot)
    : hub_(hub), tenant_(std::move(tenant)), slot_(std::move(slot)) {}

SnapshotHub::Subscription::~Subscription() { hub_->Unsubscribe(tenant_, slot_.get()); }

Snapshot SnapshotHub::Subscription::Next(const base::Context& ctx,
                                         base::Context::TimePoint until) {
  Slot& s = *slot_;
  auto reg = ctx.OnDone([&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  s.cv.wait_until(lk, until, [&] { return s.value != nullptr || ctx.Done(); });
  return std::exchange(s.value, nullptr);
}

Snapshot SnapshotHub::Subscription::TryNext() {
  std::lock_guard lk(slot_->mu);
  return std::exchange(slot_->value, nullptr);
}

SnapshotHub::SnapshotHub(BuildFn build, notifier& changes, std::chrono::milliseconds tick)
    : build_(std::move(build)), tick_(tick) {
  auto [wake, leave] = changes.subscribe();
  wake_ = std::move(wake);
  leave_notifier_ = std::move(leave);
  loop_ = std::jthread([this] { Run(); });
}

SnapshotHub::~SnapshotHub() { Close(); }

void SnapshotHub::Close() {
  std::call_once(closed_, [this] {
    stop_.Cancel();
    if (loop_.joinable()) loop_.join();
    leave_notifier_();  // after the loop: no rebuild can start once this returns
  });
}

void SnapshotHub::Run() {
  auto next_tick = base::Context::Clock::now() + tick_;
  while (!stop_.Done()) {
    // A token or the tick, whichever comes first; the tick keeps its own rhythm so that
    // frequent changes do not postpone what agents reported.
    const bool woken = wake_->Wait(stop_.WithDeadline(next_tick));
    if (stop_.Done()) return;
    if (!woken) {
      const auto now = base::Context::Clock::now();
      next_tick += tick_;
      if (next_tick <= now) next_tick = now + tick_;  // late (a long rebuild): skip, not catch up
    }
    Recompute();
    passes_.fetch_add(1);
  }
}

void SnapshotHub::Recompute() {
  std::vector<std::string> tenants;
  {
    std::lock_guard lk(mu_);
    tenants.reserve(subs_.size());
    for (const auto& [tenant, slots] : subs_) tenants.push_back(tenant);
  }
  if (tenants.empty()) return;  // nobody watches: the store is not read
  auto built = build_(tenants);
  if (!built) return;  // the streams get nothing new; the next tick tries again

  std::lock_guard lk(mu_);
  for (auto& [tenant, bytes] : *built) {
    auto subs = subs_.find(tenant);
    if (subs == subs_.end() || bytes == nullptr) continue;  // all its streams left meanwhile
    Snapshot& cur = current_[tenant];
    if (cur != nullptr && *cur == *bytes) continue;
    cur = std::move(bytes);
    for (const auto& slot : subs->second) slot->Put(cur);
  }
}

std::unique_ptr<SnapshotHub::Subscription> SnapshotHub::Subscribe(const std::string& tenant) {
  Snapshot first;
  {
    std::lock_guard lk(mu_);
    if (auto it = current_.find(tenant); it != current_.end()) first = it->second;
  }
  if (first == nullptr) {
    // Built without the lock; a concurrent rebuild may store its own result too, and the
    // next rebuild pushes whatever differs from the store.
    if (auto built = build_({tenant})) {
      if (auto it = built->find(tenant); it != built->end()) first = std::move(it->second);
    }
  }
  auto slot = std::make_shared<Subscription::Slot>();
  std::lock_guard lk(mu_);
  Snapshot& cur = current_[tenant];
  // What the tenant's other streams were given wins over this build (a rebuild may have
  // stored it meanwhile); any difference from the store goes to all at the next rebuild.
  if (cur == nullptr) cur = std::move(first);
  if (cur == nullptr) {
    current_.erase(tenant);
  } else {
    slot->value = cur;
  }
  subs_[tenant].push_back(slot);
  return std::unique_ptr<Subscription>(new Subscription(this, tenant, std::move(slot)));
}

void SnapshotHub::Unsubscribe(const std::string& tenant, const Subscription::Slot* slot) {
  std::lock_guard lk(mu_);
  auto it = subs_.find(tenant);
  if (it == subs_.end()) return;
  std::erase_if(it->second, [slot](const auto& s) { return s.get() == slot; });
  if (it->second.empty()) {
    subs_.erase(it);
    current_.erase(tenant);  // the next subscriber builds afresh
  }
}

size_t SnapshotHub::Subscribers() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [tenant, slots] : subs_) n += slots.size();
  return n;
}

}  // namespace tarno::server::api
