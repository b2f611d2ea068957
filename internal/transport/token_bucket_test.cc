// The stateless-reset budget: the bucket's arithmetic on an injected clock, and its size
// against a fleet that must learn of a server restart quickly.
#include "internal/transport/token_bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "internal/transport/quic_internal.h"

namespace tarno::transport::detail {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSec = 1'000'000'000;

// How many of `n` attempts at time `t` the bucket grants.
int TakeMany(TokenBucket& b, uint64_t t, int n) {
  int granted = 0;
  for (int i = 0; i < n; ++i) granted += b.Take(t) ? 1 : 0;
  return granted;
}

TEST(TokenBucketTest, GrantsTheBurstThenRefillsAtTheRate) {
  struct Step {
    uint64_t at;  // clock reading
    int ask;
    int want;     // tokens granted
  };
  struct Case {
    const char* name;
    uint64_t rate, burst;
    std::vector<Step> steps;
  };
  const uint64_t t0 = 5 * kSec;  // any starting reading
  const Case cases[] = {
      {"starts full, then empty", 1000, 50, {{t0, 80, 50}, {t0, 1, 0}}},
      {"refills at the rate", 1000, 50, {{t0, 50, 50}, {t0 + 10 * kMs, 20, 10}, {t0 + 11 * kMs, 2, 1}}},
      {"fractions of a token add up",
       3,
       1,
       {{t0, 1, 1}, {t0 + 200 * kMs, 1, 0}, {t0 + 340 * kMs, 1, 1}, {t0 + 500 * kMs, 1, 0}}},
      {"a long pause fills it only to the burst", 1000, 50, {{t0, 50, 50}, {t0 + 3600 * kSec, 80, 50}}},
      {"a clock that steps back adds nothing", 1000, 50, {{t0, 50, 50}, {t0 - kSec, 5, 0}, {t0, 5, 0}}},
      {"an enormous gap cannot overflow", 5000, 5000, {{0, 5000, 5000}, {UINT64_MAX, 6000, 5000}}},
  };
  for (const auto& c : cases) {
    TokenBucket b(c.rate, c.burst);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(TakeMany(b, s.at, s.ask), s.want) << c.name << ", step " << i;
    }
  }
}

// After a restart the server knows none of the fleet's connections. Each agent sends its
// next packet (report or keep-alive) at some point of its 10-second period and again one
// period later; the first one answered with a reset tells it to reconnect. Every agent must
// be told within 15 seconds, with the budget the listener really uses.
TEST(TokenBucketTest, FleetOfFiveThousandLearnsOfARestartWithinFifteenSeconds) {
  constexpr int kAgents = 5000;
  constexpr uint64_t kPeriod = 10 * kSec;
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<uint64_t> phase(0, kPeriod - 1);
  struct Packet {
    uint64_t at;
    int agent;
  };
  std::vector<Packet> packets;
  for (int a = 0; a < kAgents; ++a) {
    const uint64_t first = phase(rng);
    // A burst of retransmissions follows each unanswered packet; two copies stand for them.
    for (uint64_t t : {first, first + 30 * kMs, first + kPeriod, first + kPeriod + 30 * kMs}) {
      packets.push_back({t, a});
    }
  }
  std::sort(packets.begin(), packets.end(), [](const Packet& x, const Packet& y) { return x.at < y.at; });

  TokenBucket budget(kResetsPerSecond, kResetBurst);
  std::vector<uint64_t> told(kAgents, UINT64_MAX);
  for (const Packet& p : packets) {
    if (told[p.agent] != UINT64_MAX) continue;  // it already reconnected
    if (budget.Take(p.at)) told[p.agent] = p.at;
  }
  const uint64_t last = *std::max_element(told.begin(), told.end());
  EXPECT_LT(last, 15 * kSec) << "some agent was never reset within 15 s";

  // The same fleet with a budget of a hundred a second leaves most agents waiting longer.
  TokenBucket small(100, 100);
  std::vector<uint64_t> told_small(kAgents, UINT64_MAX);
  for (const Packet& p : packets) {
    if (told_small[p.agent] != UINT64_MAX) continue;
    if (small.Take(p.at)) told_small[p.agent] = p.at;
  }
  EXPECT_GT(std::count(told_small.begin(), told_small.end(), UINT64_MAX), kAgents / 2);
}

}  // namespace
}  // namespace tarno::transport::detail
