/*
 * Limits enrollment attempts with one token bucket per client key. A request's address is first
 * reduced to a key by bucketKey, then allow() refills that key's bucket for the time elapsed and
 * takes one token. The map is shared between threads under one mutex, and idle buckets are dropped
 * when it is full.
 */
#include "internal/server/api/limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tarno::server::api {

bool ipLimiter::allow(std::string_view key) {
  std::lock_guard lk(mu_);
  const auto now = now_.Now();
  auto it = buckets_.find(key);
  if (it != buckets_.end()) {
    const double regained = std::chrono::duration<double>(now - it->second.lastSeen) /
                            std::chrono::duration<double>(kEnrollRefillEvery);
    // A clock that stepped back regains nothing rather than losing tokens.
    it->second.tokens = std::min(kEnrollBurst, it->second.tokens + std::max(0.0, regained));
  } else {
    // With the map full and no idle bucket to drop, the attempt is admitted untracked.
    if (buckets_.size() >= kMaxLimiterEntries && !prune(now)) return true;
    it = buckets_.emplace(std::string(key), bucket{kEnrollBurst, now}).first;
  }
  // Updated even on a refusal, since the elapsed time has already been credited and would
  // otherwise count twice.
  it->second.lastSeen = now;
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

size_t ipLimiter::size() const {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

// Called from allow() with the mutex held, so it must not lock again.
bool ipLimiter::prune(base::Clock::TimePoint now) {
  return std::erase_if(buckets_, [&](const auto& kv) {
           return now - kv.second.lastSeen > kLimiterIdle;
         }) > 0;
}

std::string bucketKey(std::string_view client_ip) {
  std::string text(client_ip);
  if (in_addr v4; inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : text;
  }
  std::string bare = text.substr(0, text.find('%'));
  in6_addr v6;
  if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char out[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out) ? std::string(out) : text;
  }
  // Clearing the low 64 bits gives all addresses of one /64 a single bucket.
  std::memset(&v6.s6_addr[8], 0, 8);
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &v6, out, sizeof out)) return text;
  return std::string(out) + "/64";
}

}  // namespace tarno::server::api
