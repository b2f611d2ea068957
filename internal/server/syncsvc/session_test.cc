// Agent sessions and snapshot push, against a real store and real QUIC on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <set>

#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/syncsvc/testenv_testutil.h"
#include "internal/transport/framing.h"

namespace tarno::server::syncsvc::testutil {
namespace {

using namespace std::chrono_literals;

TEST_F(SyncTest, AdmitsRecordsHelloAndPushesDesiredState) {
  StartService();
  HostFixture h = NewHost();
  std::string vm = NewVM(h.host, "web1", "#cloud-config\n");
  auto cfg = AgentConfig(h.credential);
  cfg.host_id = "some-other-host";  // the credential decides
  cfg.host_networks = {"lan", "storage"};
  cfg.last_seen_epoch = 7;
  Agent agent(cfg);

  auto snap = agent.NextSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->epoch(), Epoch());
  ASSERT_EQ(snap->vms_size(), 1);
  const pb::VMSpec& s = snap->vms(0);
  EXPECT_EQ(s.vm_id(), vm);
  EXPECT_EQ(s.name(), "web1");
  EXPECT_EQ(s.cloud_init(), "#cloud-config\n");
  EXPECT_EQ(s.mem_mb(), 2048);
  EXPECT_TRUE(s.persistent());
  EXPECT_FALSE(s.tombstoned());
  EXPECT_FALSE(s.host_cert_required());
  EXPECT_FALSE(snap->has_agent_upgrade());
  EXPECT_EQ(snap->min_agent_version(), "");

  auto live = reg_.Get(h.host.ID);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Sessions, 1);
  EXPECT_EQ(live->AgentVersion, "v0.0.9");
  EXPECT_EQ(live->HostNetworks, (std::vector<std::string>{"lan", "storage"}));
  EXPECT_TRUE(logs_.WaitFor({"INFO agent connected", "host=" + h.host.ID, "provisioner=fake",
                             "last_seen_epoch=7"}));
  auto row = st_->GetHost(h.host.ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->OSID, "debian");
  EXPECT_EQ(row->Kernel, "6.1.0-fake");
  EXPECT_EQ(row->Provisioner, "fake");
  EXPECT_FALSE(reg_.Get("some-other-host"));
}

TEST_F(SyncTest, RefusesWithCodeOneAndReason) {
  max_cred_age = 24h;
  StartService();
  HostFixture h = NewHost();
  const auto now = std::chrono::system_clock::now();
  store::Host ghost = h.host;
  ghost.ID = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    fakeagent::Opening opening;
    std::string credential;
    std::string reason;
  };
  const Case cases[] = {
      {"no stream", fakeagent::Opening::kNoStream, h.credential, "no stream before hello grace"},
      {"no hello", fakeagent::Opening::kSilent, h.credential, "no hello before grace"},
      {"hello above frame limit", fakeagent::Opening::kOversize, h.credential,
       "no hello before grace"},
      {"report first", fakeagent::Opening::kReportFirst, h.credential,
       "first frame must be Hello"},
      {"garbage credential", fakeagent::Opening::kHello, "not-a-credential",
       "invalid host credential"},
      {"forged mac", fakeagent::Opening::kHello,
       hosttoken::Mint("another secret", h.host.ID, h.host.CredGeneration, now),
       "invalid host credential"},
      {"unknown host", fakeagent::Opening::kHello, Credential(ghost, 1, now), "host not found"},
      {"expired", fakeagent::Opening::kHello,
       Credential(h.host, h.host.CredGeneration, now - 24h - 5s),
       "credential expired — re-enroll this host"},
      {"old generation", fakeagent::Opening::kHello,
       Credential(h.host, h.host.CredGeneration + 1, now),
       "credential revoked — re-enroll this host"},
  };
  for (const auto& c : cases) {
    auto cfg = AgentConfig(c.credential);
    cfg.opening = c.opening;
    Agent agent(cfg);
    auto end = agent.Closed();
    ASSERT_TRUE(end) << c.name;
    EXPECT_EQ(end->kind, transport::CloseInfo::Kind::kApplication) << c.name;
    EXPECT_TRUE(end->remote) << c.name;
    EXPECT_EQ(end->code, transport::CodeAuthRejected) << c.name;
    EXPECT_EQ(end->reason, c.reason) << c.name;
    EXPECT_FALSE(agent.NextSnapshot(0ms)) << c.name;
  }
  // A refused connection never became the host's live one.
  EXPECT_FALSE(reg_.Get(h.host.ID));
}

TEST_F(SyncTest, NewerSessionSupersedesOlder) {
  StartService();
  HostFixture h = NewHost();
  auto first = Connect(h.credential);
  ASSERT_TRUE(first->NextSnapshot());
  auto second = Connect(h.credential);
  ASSERT_TRUE(second->NextSnapshot());

  auto end = first->Closed();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, transport::CodeSuperseded);
  EXPECT_EQ(end->reason, "superseded by a newer session for this host");
  EXPECT_TRUE(logs_.WaitFor({"newer session for this host; closing the older one",
                             "host=" + h.host.ID}));

  // The older session's end leaves the newer one in charge: wake-ups reach it.
  NewVM(h.host, "after");
  hub_.Poke(h.host.ID);
  auto snap = second->SnapshotWhere([](const pb::Snapshot& s) { return s.vms_size() == 1; });
  ASSERT_TRUE(snap);
  EXPECT_FALSE(second->Closed(0ms));
  EXPECT_EQ(reg_.Get(h.host.ID)->Sessions, 2);
}

TEST_F(SyncTest, StoreChangeReachesAgentWithNewEpoch) {
  StartService();
  HostFixture h = NewHost();
  HostFixture other = NewHost();
  auto agent = Connect(h.credential);
  auto bystander = Connect(other.credential);
  auto first = agent->NextSnapshot();
  ASSERT_TRUE(first);
  ASSERT_TRUE(bystander->NextSnapshot());

  std::string vm = NewVM(h.host, "db1");
  ASSERT_GT(Epoch(), first->epoch());
  hub_.Poke(h.host.ID);
  auto next = agent->NextSnapshot();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->epoch(), Epoch());
  ASSERT_EQ(next->vms_size(), 1);
  EXPECT_EQ(next->vms(0).vm_id(), vm);

  // Pokes merge while nobody waits; each wake-up sends the whole state, never a difference.
  ASSERT_TRUE(st_->SetVMPower(vm, "stopped"));
  for (int i = 0; i < 5; ++i) hub_.Poke(h.host.ID);
  auto stopped = agent->SnapshotWhere(
      [](const pb::Snapshot& s) { return s.vms_size() == 1 && s.vms(0).power_state() == "stopped"; });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->epoch(), Epoch());
  // Another host's agent was not woken.
  EXPECT_FALSE(bystander->NextSnapshot(100ms));
}

TEST_F(SyncTest, CredentialRevokedMidSessionClosesAtNextReport) {
  StartService();
  HostFixture h = NewHost();
  auto cfg = AgentConfig(h.credential);
  Agent agent(cfg);
  ASSERT_TRUE(agent.NextSnapshot());
  ASSERT_TRUE(WaitReported(h.host.ID, Epoch()));

  ASSERT_TRUE(st_->BumpCredGeneration(h.host.ID, "127.0.0.1"));
  hub_.Poke(h.host.ID);  // a snapshot, then the report that follows it
  auto end = agent.Closed();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, transport::CodeAuthRejected);
  EXPECT_EQ(end->reason, "credential revoked or expired — re-enroll this host");
  EXPECT_TRUE(logs_.WaitFor(
      {"INFO credential no longer valid mid-session; closing", "expired=false"}));

  Agent again(cfg);
  auto refused = again.Closed();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "credential revoked — re-enroll this host");
}

TEST_F(SyncTest, HostRemovedMidSessionEndsWithReCheckUnavailable) {
  StartService();
  HostFixture h = NewHost();
  Agent agent(AgentConfig(h.credential));
  ASSERT_TRUE(agent.NextSnapshot());
  ASSERT_TRUE(st_->RemoveHost(h.host.ID));
  hub_.Poke(h.host.ID);
  auto end = agent.Closed();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0u);
  EXPECT_EQ(end->reason, "credential re-check unavailable");
  EXPECT_TRUE(logs_.WaitFor({"WARN credential re-check failed; dropping session"}));
}

TEST_F(SyncTest, OversizedDesiredStateIsLoggedNotSentAndSessionStays) {
  StartService();
  HostFixture h = NewHost();
  Agent agent(AgentConfig(h.credential));
  ASSERT_TRUE(agent.NextSnapshot());

  std::string big = NewVM(h.host, "big", std::string(transport::DefaultMaxFrame, 'x'));
  hub_.Poke(h.host.ID);
  auto line = logs_.WaitFor({"ERROR snapshot exceeds the link's frame limit; not sent",
                             "host=" + h.host.ID, "limit=4194304"});
  ASSERT_TRUE(line);
  const size_t at = line->find("bytes=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stoull(line->substr(at + 6)), transport::DefaultMaxFrame) << *line;

  // Nothing was sent and the session lives on: once the state fits again it arrives.
  ASSERT_TRUE(st_->TombstoneVM(big));
  ASSERT_TRUE(st_->ForceDeleteVM(big));
  hub_.Poke(h.host.ID);
  auto snap = agent.NextSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->vms_size(), 0);
  EXPECT_EQ(snap->epoch(), Epoch());
  EXPECT_FALSE(agent.Closed(0ms));
}

// How many of `agents` were closed for a missing Hello, once at least `want` were (or the
// wait ran out).
size_t ShedCount(const std::vector<std::unique_ptr<Agent>>& agents, size_t want) {
  auto shed = [](Agent& a) {
    auto end = a.Closed(0ms);
    return end && end->remote && end->code == transport::CodeAuthRejected &&
           end->reason == "no hello before grace";
  };
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    size_t n = 0;
    for (const auto& a : agents) n += shed(*a) ? 1 : 0;
    if (n >= want || std::chrono::steady_clock::now() >= deadline) return n;
    // Each agent's end is an event of its own thread; a short wait on the first still
    // open one keeps this loop from spinning.
    for (const auto& a : agents) {
      if (!a->Closed(0ms)) {
        (void)a->Closed(10ms);
        break;
      }
    }
  }
}

TEST_F(SyncTest, PendingConnectionsBeyondTheCapAreShedNotQueued) {
  options.max_pending_hellos = 3;
  options.hello_grace = 30s;  // nothing here ends by the grace
  StartService();
  HostFixture h = NewHost();
  auto silent = AgentConfig(h.credential);
  silent.opening = fakeagent::Opening::kSilent;
  std::vector<std::unique_ptr<Agent>> squatters;
  for (int i = 0; i < 5; ++i) {
    squatters.push_back(std::make_unique<Agent>(silent));
    ASSERT_TRUE(squatters.back()->Opened()) << i;
  }
  // Room for three: two were closed for their missing Hello, at once.
  EXPECT_EQ(ShedCount(squatters, 2), 2u);

  // A real agent is let in at once, though every place is taken: a squatter makes room.
  Agent agent(AgentConfig(h.credential));
  EXPECT_TRUE(agent.NextSnapshot());
  EXPECT_EQ(ShedCount(squatters, 3), 3u);
  EXPECT_FALSE(agent.Closed(0ms));
}

TEST_F(SyncTest, LateUpStreamStillGetsAFreshGraceForHello) {
  options.hello_grace = 1500ms;
  StartService();
  HostFixture h = NewHost();
  auto cfg = AgentConfig(h.credential);
  // The stream shows after 1 s, Hello completes 1 s later: 2 s after the connection, but
  // each step within its own grace.
  cfg.stream_delay = 1s;
  cfg.hello_delay = 1s;
  Agent agent(cfg);
  EXPECT_TRUE(agent.NextSnapshot());
  EXPECT_FALSE(agent.Closed(0ms));
}

TEST_F(SyncTest, OrdinaryEndsCloseWithCodeZero) {
  options.write_timeout = 300ms;
  StartService();
  struct Case {
    std::string name;
    fakeagent::Afterwards afterwards;
    std::string reason;
    std::string logged;      // a WARN the session writes ("" for none)
    std::string not_logged;  // a WARN it must not write ("" for no such check)
  };
  const Case cases[] = {
      {"agent stops reading the down stream", fakeagent::Afterwards::kStopReading,
       "down-stream write timeout", "WARN down-stream write failed; closing connection", ""},
      {"agent ends its up stream", fakeagent::Afterwards::kEndUpStream, "session ended", "",
       "WARN agent stream ended"},
      {"report that does not decode", fakeagent::Afterwards::kUndecodableFrame, "session ended",
       "WARN agent stream ended", "WARN down-stream write failed"},
  };
  for (const auto& c : cases) {
    HostFixture h = NewHost();
    auto cfg = AgentConfig(h.credential);
    cfg.afterwards = c.afterwards;
    Agent agent(cfg);
    ASSERT_TRUE(agent.NextSnapshot()) << c.name;
    std::optional<transport::CloseInfo> end;
    if (c.afterwards == fakeagent::Afterwards::kStopReading) {
      // Snapshots larger than what the agent's unread window and our send buffer hold: a
      // push soon blocks, and the write limit ends the session.
      NewVM(h.host, "big", std::string(3 << 20, 'x'));
      for (int i = 0; i < 200 && !end; ++i) {
        hub_.Poke(h.host.ID);
        end = agent.Closed(100ms);
      }
    } else {
      end = agent.Closed();
    }
    ASSERT_TRUE(end) << c.name;
    EXPECT_EQ(end->kind, transport::CloseInfo::Kind::kApplication) << c.name;
    EXPECT_TRUE(end->remote) << c.name;
    EXPECT_EQ(end->code, 0u) << c.name;
    EXPECT_EQ(end->reason, c.reason) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs_.WaitFor({c.logged, "host=" + h.host.ID})) << c.name;
    }
    if (c.afterwards == fakeagent::Afterwards::kStopReading) {
      // It was the write limit that ended it, not a refusal of the agent's.
      EXPECT_TRUE(logs_.WaitFor({c.logged, "host=" + h.host.ID, "i/o timeout"}, 0ms))
          << c.name;
    }
    // The session logs before it closes the connection: what it wrote is all there.
    for (const auto& line : logs_.Matching("host=" + h.host.ID)) {
      if (c.not_logged.empty()) break;
      EXPECT_EQ(line.find(c.not_logged), std::string::npos) << c.name << ": " << line;
    }
  }
}

// Starts system threads, except that the starts it is told to fail (counted from 1) fail
// as a system out of tasks fails them.
class FailingStarter final : public base::ThreadStarter {
 public:
  explicit FailingStarter(std::set<int> fail) : fail_(std::move(fail)) {}
  base::Result<base::Thread> Start(size_t stack_size, std::function<void()> fn) override {
    if (fail_.contains(++starts_)) {
      return base::Fail("start thread: Resource temporarily unavailable");
    }
    return base::SystemThreads().Start(stack_size, std::move(fn));
  }

 private:
  const std::set<int> fail_;
  std::atomic<int> starts_{0};
};

TEST_F(SyncTest, ConnectionWithoutAThreadIsClosedAndServingGoesOn) {
  struct Case {
    std::string name;
    int failed_start;  // a connection's first start is its session, the second its push
    std::string logged;
    bool admitted;
  };
  const Case cases[] = {
      {"session thread", 1, "WARN no thread for agent connection; closing it", false},
      {"push thread", 2, "WARN no thread for snapshot push; closing session", true},
  };
  std::deque<FailingStarter> starters;  // outlive every Service of the test
  for (const auto& c : cases) {
    options.threads = &starters.emplace_back(std::set<int>{c.failed_start});
    StartService();
    HostFixture h = NewHost();
    {
      Agent turned_away(AgentConfig(h.credential));
      auto end = turned_away.Closed();
      ASSERT_TRUE(end) << c.name;
      EXPECT_EQ(end->kind, transport::CloseInfo::Kind::kApplication) << c.name;
      EXPECT_TRUE(end->remote) << c.name;
      EXPECT_EQ(end->code, 0u) << c.name;
      EXPECT_EQ(end->reason, "session ended") << c.name;
      EXPECT_FALSE(turned_away.NextSnapshot(0ms)) << c.name;
      EXPECT_TRUE(logs_.WaitFor({c.logged, "start thread: Resource temporarily unavailable"}))
          << c.name;
      EXPECT_EQ(reg_.Get(h.host.ID).has_value(), c.admitted) << c.name;
      // Nothing is left behind for the host: no live connection to tunnel through.
      auto offline = svc_->OpenConsole(base::Context::Background(), h.host.ID, "vm-1");
      ASSERT_FALSE(offline) << c.name;
      EXPECT_TRUE(offline.error().Is(ErrAgentOffline)) << c.name;
    }
    // The server goes on: the agent's next connection is a whole session.
    Agent agent(AgentConfig(h.credential));
    auto snap = agent.NextSnapshot();
    ASSERT_TRUE(snap) << c.name;
    EXPECT_EQ(snap->epoch(), Epoch()) << c.name;
    EXPECT_FALSE(agent.Closed(0ms)) << c.name;
    agent.Stop();
    StopService();
  }
}

}  // namespace
}  // namespace tarno::server::syncsvc::testutil
