/*
 * Runs the caller's write only when the offered value differs from the one remembered for its key,
 * and updates the map after that write succeeds. Forget drops an entry, so the next WriteThrough
 * for the key writes even an unchanged value. NetTracker remembers the offered value itself, while
 * StatusTracker remembers the address its write reports back.
 */
#include "internal/server/syncsvc/tracker.h"

namespace tarno::server::syncsvc {

base::Status NetTracker::WriteThrough(std::string_view key, std::string_view value,
                                      const std::function<base::Status()>& write) {
  std::lock_guard lk(mu_);
  auto it = last_.find(key);
  if (it != last_.end() && it->second == value) return {};
  if (auto st = write(); !st) return st;
  if (it != last_.end()) {
    it->second = value;
  } else {
    last_.emplace(std::string(key), std::string(value));
  }
  return {};
}

void NetTracker::Forget(std::string_view key) {
  std::lock_guard lk(mu_);
  if (auto it = last_.find(key); it != last_.end()) last_.erase(it);
}

base::Status StatusTracker::WriteThrough(std::string_view vm_id, std::string_view status,
                                         std::string_view last_error, std::string_view ip,
                                         const Write& write) {
  std::lock_guard lk(mu_);
  auto it = last_.find(vm_id);
  if (it != last_.end() && it->second.status == status && it->second.last_err == last_error &&
      (ip.empty() || ip == it->second.ip)) {
    return {};
  }
  auto recorded = write();
  if (!recorded) return base::Fail(recorded.error());
  Entry e{std::string(status), std::string(last_error), *recorded};
  if (e.ip.empty() && it != last_.end()) e.ip = it->second.ip;
  if (it != last_.end()) {
    it->second = std::move(e);
  } else {
    last_.emplace(std::string(vm_id), std::move(e));
  }
  return {};
}

void StatusTracker::Forget(std::string_view vm_id) {
  std::lock_guard lk(mu_);
  if (auto it = last_.find(vm_id); it != last_.end()) last_.erase(it);
}

}  // namespace tarno::server::syncsvc
