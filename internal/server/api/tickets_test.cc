// Stream tickets on a fake clock: the lifetime edge, single use, unknown tickets, the
// sweep of expired ones at issue, and concurrent presentations of one ticket.
#include "internal/server/api/tickets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "internal/random/random.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;

std::function<std::string(size_t)> RealRandom() {
  return [](size_t n) { return random::Hex(n); };
}

// Spending in the reverse order of issue shows that each ticket is tied to its own tenant.
TEST(Tickets, FormatAndTenant) {
  base::FakeClock clock;
  Tickets t(clock, RealRandom());
  const std::string a = t.Issue("tenant-a");
  const std::string b = t.Issue("tenant-b");
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(t.Spend(b), "tenant-b");
  EXPECT_EQ(t.Spend(a), "tenant-a");
}

TEST(Tickets, LifetimeAndSingleUse) {
  struct Case {
    std::string name;
    std::chrono::seconds after;
    bool valid;
  } cases[] = {
      {"at once", 0s, true},
      {"at its expiry", 60s, true},
      {"a second late", 61s, false},
      {"an hour late", 3600s, false},
  };
  // A fresh clock and store per case, so ages do not add up between cases.
  for (const auto& c : cases) {
    base::FakeClock clock;
    Tickets t(clock, RealRandom());
    const std::string ticket = t.Issue("tenant-a");
    clock.Advance(c.after);
    EXPECT_EQ(t.Spend(ticket).has_value(), c.valid) << c.name;
    // Spent by that presentation, whether it was valid or not.
    EXPECT_EQ(t.Spend(ticket), std::nullopt) << c.name;
    // No Issue ran since, so it was Spend itself that removed the late ticket too.
    EXPECT_EQ(t.size(), 0u) << c.name;
  }
}

TEST(Tickets, UnknownAndEmptyAreRefused) {
  base::FakeClock clock;
  Tickets t(clock, RealRandom());
  const std::string ticket = t.Issue("tenant-a");
  EXPECT_EQ(t.Spend(""), std::nullopt);
  EXPECT_EQ(t.Spend(std::string(32, '0')), std::nullopt);
  // A 31-character prefix of a real ticket: the lookup takes whole keys only.
  EXPECT_EQ(t.Spend(ticket.substr(0, 31)), std::nullopt);
  EXPECT_EQ(t.size(), 1u) << "a wrong ticket spends no other";
  EXPECT_EQ(t.Spend(ticket), "tenant-a");
}

TEST(Tickets, IssueDropsExpiredOnes) {
  base::FakeClock clock;
  int n = 0;
  // A counter in place of random text makes the tickets "ticket-0", "ticket-1" and "ticket-2", so
  // they can be named below without keeping what Issue returned.
  Tickets t(clock, [&n](size_t) { return "ticket-" + std::to_string(n++); });
  (void)t.Issue("a");
  clock.Advance(30s);
  (void)t.Issue("b");
  // The first is 30 + 31 = 61 seconds old against a lifetime of 60, the second 31. The purge runs
  // inside the next Issue, which leaves "ticket-1" and the new one.
  clock.Advance(31s);  // the first is now past its expiry, the second not
  const std::string c = t.Issue("c");
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.Spend("ticket-1"), "b");
  EXPECT_EQ(t.Spend(c), "c");
}

// Eight threads race for one ticket in each of 50 rounds. Find and erase share one lock hold in
// Spend; split across two, more than one thread could win.
TEST(Tickets, ConcurrentPresentationsGetOneTenant) {
  base::FakeClock clock;
  Tickets t(clock, RealRandom());
  for (int round = 0; round < 50; ++round) {
    const std::string ticket = t.Issue("tenant-a");
    std::atomic<int> won{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (t.Spend(ticket)) won.fetch_add(1);
      });
    }
    // Destroying a jthread joins it, so every attempt is over before the count is read and before
    // the captured locals go out of scope.
    threads.clear();
    EXPECT_EQ(won.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace tarno::server::api
