// A token bucket: how the QUIC listener budgets answers it sends to packets nobody asked
// for (stateless resets), so that they stay bounded whatever arrives.
//
// Time is passed in by the caller (nanoseconds on any monotonic clock), so the budget is
// tested with an injected clock. Thread-safety: none; the listener's loop owns it.
#pragma once

#include <cstdint>

namespace tarno::transport::detail {

class TokenBucket {
 public:
  // Holds at most `burst` tokens, starts full and gains `per_second` tokens a second.
  TokenBucket(uint64_t per_second, uint64_t burst);

  // Takes one token at time `now_ns`; false when the bucket is empty. A time earlier than
  // one seen before adds nothing.
  bool Take(uint64_t now_ns);

 private:
  void Refill(uint64_t now_ns);

  const uint64_t per_second_;
  const uint64_t burst_;
  // Whole tokens times one second in nanoseconds, so that refills lose no fraction.
  uint64_t scaled_;
  uint64_t last_ns_ = 0;
  bool started_ = false;
};

}  // namespace tarno::transport::detail
