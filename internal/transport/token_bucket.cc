#include "internal/transport/token_bucket.h"

#include <algorithm>

namespace tarno::transport::detail {

namespace {
constexpr uint64_t kSecond = 1'000'000'000;
}  // namespace

TokenBucket::TokenBucket(uint64_t per_second, uint64_t burst)
    : per_second_(per_second), burst_(burst), scaled_(burst * kSecond) {}

void TokenBucket::Refill(uint64_t now_ns) {
  if (!started_) {
    started_ = true;
    last_ns_ = now_ns;
    return;
  }
  if (now_ns <= last_ns_) return;
  const uint64_t cap = burst_ * kSecond;
  // A long quiet spell fills the bucket; cap the gap first so the product cannot overflow.
  const uint64_t gap = std::min(now_ns - last_ns_, per_second_ == 0 ? 0 : cap / per_second_ + 1);
  scaled_ = std::min(cap, scaled_ + gap * per_second_);
  last_ns_ = now_ns;
}

bool TokenBucket::Take(uint64_t now_ns) {
  Refill(now_ns);
  if (scaled_ < kSecond) return false;
  scaled_ -= kSecond;
  return true;
}

}  // namespace tarno::transport::detail
