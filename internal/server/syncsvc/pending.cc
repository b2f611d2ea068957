/*
 * Tickets only count upward, so the map's first entry is the connection that has waited longest,
 * and Add evicts it once the cap is reached.
 */
#include "internal/server/syncsvc/pending.h"

#include <algorithm>

namespace tarno::server::syncsvc {

// At least 1: with 0, Add would erase begin() of an empty map.
PendingHellos::PendingHellos(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}

PendingHellos::Added PendingHellos::Add(std::shared_ptr<transport::Connection> conn) {
  std::lock_guard lk(mu_);
  Added out{next_++, nullptr};
  if (pending_.size() >= cap_) {
    auto oldest = pending_.begin();
    out.shed = std::move(oldest->second);
    pending_.erase(oldest);
  }
  pending_.emplace(out.ticket, std::move(conn));
  return out;
}

bool PendingHellos::Remove(uint64_t ticket) {
  std::lock_guard lk(mu_);
  return pending_.erase(ticket) > 0;
}

}  // namespace tarno::server::syncsvc
