// The enrollment limiter on a fake clock: burst, refill, the bucket of an address, and the
// full table.
#include "internal/server/api/limiter.h"

#include <gtest/gtest.h>

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;

TEST(Limiter, BurstOfFiveThenOneTokenPerThirtySeconds) {
  base::FakeClock clock;
  ipLimiter l(clock);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.allow("192.0.2.1")) << i;
  EXPECT_FALSE(l.allow("192.0.2.1"));
  EXPECT_TRUE(l.allow("192.0.2.2"));  // another address has its own bucket
  clock.Advance(29s);
  EXPECT_FALSE(l.allow("192.0.2.1"));  // a refusal also counts as seen, but fractions stay
  clock.Advance(2s);
  EXPECT_TRUE(l.allow("192.0.2.1"));
  EXPECT_FALSE(l.allow("192.0.2.1"));
  clock.Advance(1h);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(l.allow("192.0.2.1")) << i;
  // Fractions accumulate: two half periods make one token.
  clock.Advance(15s);
  EXPECT_FALSE(l.allow("192.0.2.1"));
  clock.Advance(15s);
  EXPECT_TRUE(l.allow("192.0.2.1"));
  // A long pause fills the bucket only up to the burst.
  clock.Advance(1h);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.allow("192.0.2.1")) << i;
  EXPECT_FALSE(l.allow("192.0.2.1"));
}

TEST(Limiter, BucketKeys) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"not-an-address", "not-an-address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bucketKey(c.in), c.want) << c.in;
}

TEST(Limiter, NeighboursShareABucket) {
  base::FakeClock clock;
  ipLimiter l(clock);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(l.allow(bucketKey("2001:db8::" + std::to_string(i + 1))));
  EXPECT_FALSE(l.allow(bucketKey("2001:db8::ffff")));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(l.allow(bucketKey("198.51.100.9")));
  EXPECT_FALSE(l.allow(bucketKey("::ffff:198.51.100.9")));
}

TEST(Limiter, FullTableFailsOpenUntilABucketIsIdle) {
  base::FakeClock clock;
  ipLimiter l(clock);
  for (size_t i = 0; i < kMaxLimiterEntries; ++i) ASSERT_TRUE(l.allow("k" + std::to_string(i)));
  clock.Advance(150s);  // not more than the idle limit: nothing can go
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.allow("newcomer")) << i;  // uncounted
  EXPECT_EQ(l.size(), kMaxLimiterEntries);
  ASSERT_TRUE(l.allow("k0"));  // k0 seen again now: it stays
  clock.Advance(1s);
  // The next new address prunes every bucket idle for more than 150 s and is counted.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.allow("newcomer")) << i;
  EXPECT_FALSE(l.allow("newcomer"));
  EXPECT_EQ(l.size(), 2u);
}

}  // namespace
}  // namespace tarno::server::api
