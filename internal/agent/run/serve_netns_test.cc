// The tarno-agent program serving, as operators run it: real processes, real enrollment over
// HTTP, real QUIC to a small server end. Serving sets up host networking (the bridge, NAT,
// the DHCP server), so these run as root inside a network namespace of their own.
#include <signal.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/enrollclient/fixture_test.h"
#include "internal/agent/syncclient/fakeserver_test.h"
#include "internal/base/file.h"
#include "internal/joinblob/joinblob.h"
#include "internal/version/version.h"
#include "test/e2e/process.h"
#include "test/netns/netns_testutil.h"

namespace tarno::agent::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kWait = 20s;

std::string AgentBinary() { return e2e::BuiltProgram("cmd/tarno-agent/tarno-agent"); }

std::unique_ptr<e2e::Process> Agent(std::vector<std::string> args) {
  args.insert(args.begin(), AgentBinary());
  return std::make_unique<e2e::Process>(args);
}

class AgentServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           (testutil::RunName() + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    [[maybe_unused]] auto gone = testutil::Cmd({"ip", "link", "del", "tarno0"});
  }
  std::string State() const { return (dir_ / "state").string(); }

  fs::path dir_;
};

TEST_F(AgentServeTest, EnrollServeReportAndStop) {
  syncclient::testing::FakeServer link;
  enrollclient::testing::EnrollServer http;
  http.Answer(201, enrollclient::testing::EnrolledBody("h-7", "h-7.1.1.ff", "10.77.5.0/24"));
  std::string blob = *joinblob::Encode(http.URL(), link.Addr(), "tok", link.Pin());

  auto join = Agent({"-state-dir", State(), "join", blob});
  ASSERT_EQ(join->Wait(kWait), 0) << join->Stderr();
  EXPECT_EQ(join->Stdout(), "Enrolled: host_id=h-7 guest_cidr=10.77.5.0/24\n");

  // The operator's bridge of the named network exists, as the start requires.
  ASSERT_TRUE(testutil::CmdAll({{"ip", "link", "add", "br-lab", "type", "bridge"}}));
  auto agent = Agent({"-state-dir", State(), "-host-network", "lab=br-lab"});
  auto peer = link.Accept();
  ASSERT_TRUE(peer.up) << agent->Stderr();
  EXPECT_EQ(peer.hello.host_id(), "h-7");
  EXPECT_EQ(peer.hello.credential(), "h-7.1.1.ff");
  EXPECT_EQ(peer.hello.facts().agent_version(), version::Version());
  EXPECT_THAT(peer.hello.host_networks(), ::testing::ElementsAre("lab"));
  peer.OpenDown();
  peer.SendSnapshot(12);
  auto rep = peer.NextReport();
  ASSERT_TRUE(rep) << agent->Stderr();
  EXPECT_EQ(rep->last_seen_epoch(), 12u);
  EXPECT_EQ(rep->guest_cidr(), "10.77.5.0/24");
  EXPECT_EQ(rep->vms_size(), 0);
  EXPECT_TRUE(agent->WaitForLine("agent started", kWait));
  // The reconcile engine took the snapshot: its epoch was stored before the report went out.
  EXPECT_EQ(base::ReadFile((dir_ / "state" / "epoch").string()).value_or(""), "12");
  // The bridge of the enrolled subnet is up with its gateway.
  auto addr = testutil::Cmd({"ip", "-o", "-4", "addr", "show", "dev", "tarno0"});
  ASSERT_TRUE(addr) << addr.error().Text();
  EXPECT_THAT(*addr, HasSubstr(" inet 10.77.5.1/24 "));

  // A second agent on the same state directory is refused and names the first.
  auto second = Agent({"-state-dir", State()});
  EXPECT_EQ(second->Wait(kWait), 1);
  EXPECT_EQ(second->Stderr(), "tarno-agent: an agent is already running with this identity (pid " +
                                  std::to_string(agent->pid()) + ")\n");
  EXPECT_FALSE(agent->Wait(0ms).has_value());

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(kWait), 0) << agent->Stderr();
  [[maybe_unused]] auto gone = testutil::Cmd({"ip", "link", "del", "br-lab"});
}

TEST_F(AgentServeTest, ReconnectsWhenTheServerDropsTheSession) {
  syncclient::testing::FakeServer link;
  fs::create_directories(dir_ / "state");
  ASSERT_TRUE(base::WriteFileAtomic(
      (dir_ / "state" / "identity.json").string(),
      R"({"HostID":"h-9","Credential":"c","BridgeCIDR":"","ServerQUICAddr":")" + link.Addr() +
          R"(","ServerCertSHA256":")" + link.Pin() + "\"}",
      0600));
  auto agent = Agent({"-state-dir", State()});
  auto first = link.Accept();
  ASSERT_TRUE(first.up) << agent->Stderr();
  first.OpenDown();
  first.SendSnapshot(1);
  ASSERT_TRUE(first.NextReport());
  first.conn->Close(0, "server restart");
  // The agent waits its 5-second back-off and comes back with a new session.
  auto second = link.Accept();
  ASSERT_TRUE(second.up) << agent->Stderr();
  EXPECT_EQ(second.hello.host_id(), "h-9");
  // Logged before the new dial, but read from the pipe on a thread of its own.
  EXPECT_TRUE(agent->WaitForLine("sync session ended, retrying", kWait)) << agent->Stderr();
  // The default subnet was settled and stored at start.
  EXPECT_THAT(base::ReadFile((dir_ / "state" / "identity.json").string()).value_or(""),
              HasSubstr("\"BridgeCIDR\": \"10.77.1.0/24\""));
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(kWait), 0);
}

}  // namespace
}  // namespace tarno::agent::run
