// Agent sessions and snapshot push, against a real store and real QUIC on loopback.
#include <gtest/gtest.h>

#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/syncsvc/testenv_test.h"
#include "internal/transport/framing.h"

namespace tarno::server::syncsvc::testing {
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

TEST_F(SyncTest, ConnectionsWithoutHelloAreBounded) {
  options.max_pending_hellos = 1;
  options.hello_grace = 20s;
  StartService();
  HostFixture h = NewHost();
  auto silent = AgentConfig(h.credential);
  silent.opening = fakeagent::Opening::kSilent;
  auto squatter = std::make_unique<Agent>(silent);
  // Its connection is handshaken first, so it is accepted first and holds the one slot.
  ASSERT_TRUE(squatter->Opened());

  Agent agent(AgentConfig(h.credential));
  EXPECT_FALSE(agent.NextSnapshot(300ms)) << "admitted past the bound";
  squatter.reset();  // it leaves; its slot frees
  EXPECT_TRUE(agent.NextSnapshot());
}

}  // namespace
}  // namespace tarno::server::syncsvc::testing
