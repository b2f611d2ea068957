/*
 * Issue files an entry under the ticket's text, and Spend takes it out before judging its age. One
 * mutex guards the map. The random source is called under that lock, so it must not call back into
 * the same object.
 */
#include "internal/server/api/tickets.h"

#include <utility>

namespace tarno::server::api {

Tickets::Tickets(const base::Clock& clock, std::function<std::string(size_t)> random_hex)
    : clock_(clock), random_hex_(std::move(random_hex)) {}

std::string Tickets::Issue(std::string_view tenant) {
  std::lock_guard lk(mu_);
  const auto now = clock_.Now();
  // Strictly before now, the mirror of Spend's check: an entry expiring right now survives.
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.expires < now; });
  std::string ticket = random_hex_(16);
  tickets_[ticket] = Entry{now + kStreamTicketTTL, std::string(tenant)};
  return ticket;
}

std::optional<std::string> Tickets::Spend(std::string_view ticket) {
  std::lock_guard lk(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  tickets_.erase(it);  // spent by its first presentation, valid or not
  if (clock_.Now() > e.expires) return std::nullopt;
  return std::move(e.tenant);
}

size_t Tickets::size() const {
  std::lock_guard lk(mu_);
  return tickets_.size();
}

}  // namespace tarno::server::api
