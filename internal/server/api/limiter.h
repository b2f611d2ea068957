// The enrollment rate limiter: a token bucket per client address, so that the one
// unauthenticated write of the API cannot be used to guess enrollment tokens quickly.
//
// A bucket holds at most kEnrollBurst tokens and regains one every kEnrollRefillEvery,
// fractions accumulating. IPv4 clients are counted per address, IPv6 clients per /64
// (one machine usually holds a whole /64). When kMaxLimiterEntries buckets exist, a new
// address first prunes buckets idle longer than kLimiterIdle; when none can go, the new
// address is let through uncounted rather than refused (the limiter fails open when full,
// so a flood of addresses cannot lock every host out of enrolling).
//
// Thread-safety: allow is safe for concurrent use (one mutex over the whole call). The
// clock is not owned and must outlive the limiter.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace tarno::server::api {

inline constexpr double kEnrollBurst = 5;
inline constexpr std::chrono::seconds kEnrollRefillEvery{30};
inline constexpr size_t kMaxLimiterEntries = 10000;
// The time an empty bucket takes to fill again: an idle bucket this old is a full one.
inline constexpr std::chrono::seconds kLimiterIdle{150};

class ipLimiter {
 public:
  explicit ipLimiter(const base::Clock& clock) : now_(clock) {}
  ipLimiter(const ipLimiter&) = delete;
  ipLimiter& operator=(const ipLimiter&) = delete;

  // Spends a token of `key`'s bucket; false when it has none left.
  bool allow(std::string_view key);

  size_t size() const;

 private:
  struct bucket {
    double tokens = 0;
    base::Clock::TimePoint lastSeen{};
  };
  // Deletes buckets idle longer than kLimiterIdle; whether any went.
  bool prune(base::Clock::TimePoint now);

  mutable std::mutex mu_;
  std::map<std::string, bucket, std::less<>> buckets_;
  const base::Clock& now_;
};

// The bucket of a client address: an IPv4 address (also one mapped into IPv6) in dotted
// form, the /64 of any other IPv6 address ("2001:db8:1:2::/64", zone dropped), or the text
// itself when it is no IP address.
std::string bucketKey(std::string_view client_ip);

}  // namespace tarno::server::api
