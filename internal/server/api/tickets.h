// One-time stream tickets: the credential of the two long-lived routes (the event stream
// and the console WebSocket), which browsers cannot give a header and which must not carry
// a session in their URL. A signed-in caller trades its credentials for a ticket; the
// ticket then rides in the query parameter "ticket" and fixes the caller's tenant.
//
// A ticket is 16 random bytes as 32 lowercase hex characters, valid for kStreamTicketTTL
// from its issue (a ticket presented exactly at its expiry is still valid), and spent by
// its first presentation whether that succeeds or not. Tickets live in memory only: a
// restart forgets them. Expired ones are dropped at every issue and when presented.
//
// Thread-safety: Issue and Spend are safe for concurrent use; both run entirely under one
// lock, so two requests presenting the same ticket at once get it at most once. The clock
// is not owned and must outlive the store.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace tarno::server::api {

inline constexpr std::chrono::seconds kStreamTicketTTL{60};

class Tickets {
 public:
  // `random_hex(n)` gives n random bytes as 2n lowercase hex characters.
  Tickets(const base::Clock& clock, std::function<std::string(size_t)> random_hex);
  Tickets(const Tickets&) = delete;
  Tickets& operator=(const Tickets&) = delete;

  // A new ticket for `tenant`.
  std::string Issue(std::string_view tenant);

  // The tenant of `ticket` when it was issued and neither spent nor expired; nothing
  // otherwise. The ticket is spent either way.
  std::optional<std::string> Spend(std::string_view ticket);

  // Outstanding tickets, spent and expired ones dropped at the last call excluded.
  size_t size() const;

 private:
  struct Entry {
    base::Clock::TimePoint expires;
    std::string tenant;
  };
  const base::Clock& clock_;
  std::function<std::string(size_t)> random_hex_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> tickets_;
};

}  // namespace tarno::server::api
