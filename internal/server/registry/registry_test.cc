/*
 * Tests the registry first on one thread with a fake clock, then with readers and writers running
 * together. The single-threaded tests move the clock by hand, so the age of a report is exact and
 * the liveness limits can be checked to the millisecond. The concurrent tests look for states that
 * mix two writes and for lost session counts.
 */
#include "internal/server/registry/registry.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarno::server::registry {
namespace {

using namespace std::chrono_literals;

// Gives each Report member a non-default value, so that anything left over from it shows up in a
// comparison. One exposure has counters and the other has none.
Report SampleReport() {
  Report r;
  r.VMs = {{"vm1", "running", "ready", "10.0.0.2", "", "booted"}};
  r.Quarantined = {{"vm9", "old", "{\"a\":1}", 1767225600}};
  r.Exposures = {{"ex1", "active", "", ExposureSessions{3, 1, 0}}, {"ex2", "pending", "", {}}};
  r.Volumes = {{"vol1", true, 10}};
  r.Capacity = {8, 16384, 200};
  r.Metrics = {3600, 1024, 15000, 0.5, 0.25, 0.125, 20, 180};
  r.FenceViolation = true;
  r.LastSeenEpoch = 42;
  return r;
}

TEST(RegistryTest, UnknownHostIsNotFound) {
  base::FakeClock clock;
  Registry reg(clock);
  EXPECT_FALSE(reg.Get("h1").has_value());
}

TEST(RegistryTest, LivenessFollowsTheAgeOfTheLastReport) {
  struct Case {
    std::chrono::milliseconds age;
    bool online;
    bool stale;
  };
  // The ages sit on both sides of each limit: at 15000 ms a host turns stale but stays online, and
  // at 30000 ms it stops being online.
  const Case cases[] = {
      {0ms, true, false},      {14900ms, true, false}, {15000ms, true, true},
      {29999ms, true, true},   {30000ms, false, true}, {3600000ms, false, true},
  };
  for (const auto& c : cases) {
    // A new clock and registry per case keep the ages from adding up.
    base::FakeClock clock;
    Registry reg(clock);
    reg.UpdateReport("h1", SampleReport());
    auto seen = clock.Now();
    clock.Advance(c.age);
    auto got = reg.Get("h1");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Online, c.online) << c.age.count() << "ms";
    EXPECT_EQ(got->Stale, c.stale) << c.age.count() << "ms";
    EXPECT_EQ(got->SinceLastSeen, c.age);
    EXPECT_EQ(got->LastSeen, seen);
  }
}

TEST(RegistryTest, ConnectedButNotReportedIsNeitherOnlineNorStale) {
  base::FakeClock clock;
  Registry reg(clock);
  reg.RecordConnect("h1");
  // However much time passes, a host without a report gets no age.
  clock.Advance(1h);
  auto got = reg.Get("h1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Sessions, 1);
  EXPECT_EQ(got->LastSeen, base::TimePoint{});
  EXPECT_FALSE(got->Online);
  EXPECT_FALSE(got->Stale);
  EXPECT_EQ(got->SinceLastSeen, base::Duration::zero());
}

TEST(RegistryTest, ReportReplacesReportFieldsAndKeepsHelloFields) {
  base::FakeClock clock;
  Registry reg(clock);
  reg.RecordConnect("h1");
  reg.SetAgentVersion("h1", "v0.0.8");
  reg.SetHostNetworks("h1", {"lab", "prod"});
  reg.UpdateReport("h1", SampleReport());
  reg.RecordConnect("h1");  // a reconnect: LastSeen must not move
  clock.Advance(5s);
  // Everything but VMs stays at its default, so a field that survived from the first report would
  // break the equality below.
  Report second;
  second.VMs = {{"vm2", "stopped", "", "", "", ""}};
  reg.UpdateReport("h1", second);

  auto got = reg.Get("h1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Sessions, 2);
  EXPECT_EQ(got->AgentVersion, "v0.0.8");
  EXPECT_EQ(got->HostNetworks, (std::vector<std::string>{"lab", "prod"}));
  // The cast limits the comparison to the report; comparing whole HostState values would also
  // bring in the Hello and liveness fields.
  EXPECT_EQ(static_cast<const Report&>(*got), second);  // nothing of the first report left
  EXPECT_EQ(got->LastSeen, clock.Now());
}

TEST(RegistryTest, RecordConnectDoesNotTouchLastSeen) {
  base::FakeClock clock;
  Registry reg(clock);
  reg.UpdateReport("h1", SampleReport());
  auto seen = clock.Now();
  // 20 s lies past StaleWindow. If one of the three writers below refreshed LastSeen, the age
  // would fall to 0 and Stale would be false.
  clock.Advance(20s);
  reg.RecordConnect("h1");
  reg.SetAgentVersion("h1", "v1.0.0");
  reg.SetHostNetworks("h1", {});
  auto got = reg.Get("h1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->LastSeen, seen);
  EXPECT_TRUE(got->Stale);
  EXPECT_EQ(got->VMs, SampleReport().VMs);
  EXPECT_EQ(got->AgentVersion, "v1.0.0");
  EXPECT_TRUE(got->HostNetworks.empty());
}

TEST(RegistryTest, WritersCreateMissingEntries) {
  base::FakeClock clock;
  Registry reg(clock);
  reg.SetAgentVersion("a", "v0.0.1");
  reg.SetHostNetworks("b", {"n"});
  auto a = reg.Get("a");
  auto b = reg.Get("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->AgentVersion, "v0.0.1");
  EXPECT_EQ(a->Sessions, 0);
  EXPECT_EQ(b->HostNetworks, std::vector<std::string>{"n"});
  // Reading a missing host must not create it; only writers do.
  EXPECT_FALSE(reg.Get("c").has_value());
}

// A report as one piece: every field of it derived from `tag`, so that a mix of two is
// seen at once.
Report Tagged(int64_t tag) {
  const std::string t = std::to_string(tag);
  Report r;
  r.VMs = {{"vm" + t, "running", "ready", "10.0.0." + t, "", t}};
  r.Quarantined = {{"q" + t, t, "{}", tag}};
  r.Exposures = {{"x" + t, "active", t, ExposureSessions{tag, tag, tag}}};
  r.Volumes = {{"vol" + t, true, tag}};
  r.Capacity = {tag, tag, tag};
  r.Metrics = {tag, tag, tag, 0.5, 0.5, 0.5, tag, tag};
  // False for tag 1 and true for tag 2, so the flag also tells the two reports apart.
  r.FenceViolation = tag % 2 == 0;
  r.LastSeenEpoch = static_cast<uint64_t>(tag);
  return r;
}

// Writers replace whole reports while readers copy what they find: a reader must see one
// report or the other, never parts of both, and never a report with another's networks.
TEST(RegistryTest, ReadersSeeWholeReportsOnly) {
  base::FakeClock clock;
  Registry reg(clock);
  const Report a = Tagged(1), b = Tagged(2);
  // Stored before the threads start, so the readers find an entry from their first Get.
  reg.UpdateReport("h1", a);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, reads{0};
  // The count must equal the number of threads, two writers and two readers; with fewer arrivals
  // they would all wait forever.
  std::latch running(4);  // everyone starts together, so reads overlap the writes
  std::vector<std::jthread> threads;
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&, w] {
      running.arrive_and_wait();
      // Until the readers have read plenty while writes were going on.
      for (int i = 0; i < 2000 || reads < 2000; i++) {
        // The writers run in opposite phase: at i = 0 writer 0 stores `a` and writer 1 stores `b`.
        const bool first = (i + w) % 2 == 0;
        reg.UpdateReport("h1", first ? a : b);
        // A separate write from the report above, so the other writer can come in between. That is
        // why the readers check the networks on their own and not against the report they came
        // with.
        reg.SetHostNetworks("h1", first ? std::vector<std::string>{"a"}
                                        : std::vector<std::string>{"b", "b"});
      }
    });
  }
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&] {
      running.arrive_and_wait();
      while (!stop) {
        auto s = reg.Get("h1");
        if (!s) continue;
        const Report& got = *s;
        if (!(got == a) && !(got == b)) ++mixed;
        // An empty list is accepted because a reader may arrive before the first SetHostNetworks.
        if (!(s->HostNetworks == std::vector<std::string>{"a"}) &&
            !(s->HostNetworks == std::vector<std::string>{"b", "b"}) && !s->HostNetworks.empty()) {
          ++mixed;
        }
        ++reads;
      }
    });
  }
  // The writers are joined before `stop` is set, since they loop until 2000 reads are counted;
  // stopping the readers earlier could leave them looping forever.
  threads[0].join();
  threads[1].join();
  stop = true;
  // Destroying a jthread joins it, so `mixed` is final when it is checked.
  threads.clear();
  EXPECT_EQ(mixed, 0);
}

// Readers and writers side by side; run under the thread sanitizer this finds races.
TEST(RegistryTest, ConcurrentReadersAndWriters) {
  base::FakeClock clock;
  Registry reg(clock);
  std::vector<std::jthread> threads;
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; i++) {
        reg.UpdateReport("h1", SampleReport());
        reg.RecordConnect("h1");
        reg.SetAgentVersion("h1", "v0.0." + std::to_string(i));
        // Both writers advance the one clock while other threads read it, so the test relies on
        // FakeClock allowing concurrent calls.
        clock.Advance(1ms);
      }
    });
  }
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; i++) {
        // Empty if a reader gets here before the first write.
        if (auto s = reg.Get("h1")) {
          if (s->LastSeen != base::TimePoint{}) {
            EXPECT_EQ(s->VMs, SampleReport().VMs);
          }
        }
      }
    });
  }
  threads.clear();
  // Two writers with 500 connects each make 1000. A smaller number would mean that a write had
  // replaced a state it had not copied from, or that UpdateReport had dropped the count.
  EXPECT_EQ(reg.Get("h1")->Sessions, 1000);
}

}  // namespace
}  // namespace tarno::server::registry
