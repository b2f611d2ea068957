// The push task on the shared push workers: a deadline for every write, slow agents that
// hold back nobody else, sessions that end while a push waits, snapshots in order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/syncsvc/testenv_testutil.h"

namespace tarno::server::syncsvc::testutil {
namespace {

using namespace std::chrono_literals;

// Whether the host's session has ended (no live connection to open a tunnel on), waiting
// up to kWait.
bool WaitOffline(Service& svc, const std::string& host_id) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    auto open = svc.OpenConsole(base::Context::Background(), host_id, "vm");
    if (!open && open.error().Is(ErrAgentOffline)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Each write gets the whole limit anew: a session whose pushes each finish in time lives on
// however long it keeps receiving them.
TEST_F(SyncTest, EveryPushHasItsOwnWriteDeadline) {
  options.write_timeout = 300ms;
  StartService();
  HostFixture h = NewHost();
  std::string vm = NewVM(h.host, "web");
  Agent agent(AgentConfig(h.credential));
  ASSERT_TRUE(agent.NextSnapshot());

  const auto until = std::chrono::steady_clock::now() + 4 * options.write_timeout;
  bool stopped = false;
  while (std::chrono::steady_clock::now() < until) {
    stopped = !stopped;
    ASSERT_TRUE(st_->SetVMPower(vm, stopped ? "stopped" : "running"));
    hub_.Poke(h.host.ID);
    const uint64_t want = Epoch();
    ASSERT_TRUE(agent.SnapshotWhere([&](const pb::Snapshot& s) { return s.epoch() == want; }));
  }
  EXPECT_FALSE(agent.Closed(0ms));
  EXPECT_TRUE(logs_.Matching("down-stream write failed").empty());
}

// Agents that stopped reading leave pushes blocked in their writes (more of them than the
// workers kept idle); another host's changes still reach its agent at once, and ending the
// stalled sessions ends their pushes.
TEST_F(SyncTest, StalledPushesHoldBackNoOtherSessionAndEndWithTheirSessions) {
  options.write_timeout = 10min;  // a blocked push stays blocked for the whole test
  StartService();
  std::vector<HostFixture> stalled_hosts;
  std::vector<std::unique_ptr<Agent>> stalled;
  for (size_t i = 0; i < kIdlePushWorkers + 2; ++i) {
    stalled_hosts.push_back(NewHost("stalled" + std::to_string(i)));
    auto cfg = AgentConfig(stalled_hosts.back().credential);
    cfg.afterwards = fakeagent::Afterwards::kStopReading;
    stalled.push_back(std::make_unique<Agent>(cfg));
    ASSERT_TRUE(stalled.back()->NextSnapshot());
    // Snapshots of 3 MiB: a few of them fill the agent's window and our send buffer.
    NewVM(stalled_hosts.back().host, "big", std::string(3 << 20, 'x'));
  }
  HostFixture h = NewHost("reader");
  Agent reader(AgentConfig(h.credential));
  ASSERT_TRUE(reader.NextSnapshot());

  for (int round = 0; round < 100; ++round) {
    for (const auto& s : stalled_hosts) hub_.Poke(s.host.ID);
    std::this_thread::sleep_for(20ms);  // each round a push of its own, not a merged poke
  }
  std::string vm = NewVM(h.host, "web");
  hub_.Poke(h.host.ID);
  auto snap = reader.NextSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->epoch(), Epoch());
  ASSERT_EQ(snap->vms_size(), 1);
  EXPECT_EQ(snap->vms(0).vm_id(), vm);
  for (auto& a : stalled) EXPECT_FALSE(a->Closed(0ms));

  // The stalled agents leave; their sessions end although their pushes were mid-write, and
  // nothing of them is left to tunnel through.
  for (auto& a : stalled) a->Stop();
  for (const auto& s : stalled_hosts) EXPECT_TRUE(WaitOffline(*svc_, s.host.ID)) << s.host.ID;
  // A push that failed because its session ended is no write failure of the agent's.
  EXPECT_TRUE(logs_.Matching("down-stream write failed").empty());
  // The reader's session is untouched.
  hub_.Poke(h.host.ID);
  EXPECT_TRUE(reader.NextSnapshot());
  EXPECT_FALSE(reader.Closed(0ms));
}

// Snapshots of one session go out one at a time, in the order they were built: however
// pokes fall, the epochs an agent sees never go back, and the last is the store's.
TEST_F(SyncTest, SnapshotsOfOneSessionArriveInOrder) {
  StartService();
  HostFixture h = NewHost();
  std::string vm = NewVM(h.host, "web");
  std::vector<uint64_t> seen;
  auto cfg = AgentConfig(h.credential);
  Agent agent(cfg);
  auto first = agent.NextSnapshot();
  ASSERT_TRUE(first);
  seen.push_back(first->epoch());

  std::thread poker([&] {
    for (int i = 0; i < 200; ++i) hub_.Poke(h.host.ID);
  });
  bool stopped = false;
  for (int i = 0; i < 100; ++i) {
    stopped = !stopped;
    ASSERT_TRUE(st_->SetVMPower(vm, stopped ? "stopped" : "running"));
    hub_.Poke(h.host.ID);
  }
  poker.join();
  const uint64_t last = Epoch();
  for (;;) {
    auto s = agent.NextSnapshot();
    ASSERT_TRUE(s) << "no snapshot with epoch " << last;
    seen.push_back(s->epoch());
    if (s->epoch() == last) break;
  }
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]) << "snapshot " << i;
  EXPECT_FALSE(agent.Closed(0ms));
}

}  // namespace
}  // namespace tarno::server::syncsvc::testutil
