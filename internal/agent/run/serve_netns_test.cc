// The tarno-agent program serving, as operators run it: real processes, real enrollment over
// HTTP, real QUIC to a small server end. Serving sets up host networking (the bridge, NAT,
// the DHCP server), so these run as root inside a network namespace of their own.
#include <signal.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/cloudhv/cloudhv_testutil.h"
#include "internal/agent/cloudhv/console.h"
#include "internal/agent/enrollclient/fixture_testutil.h"
#include "internal/agent/exposeproxy/exposeproxy_testutil.h"
#include "internal/agent/hostinfo/hostinfo.h"
#include "internal/agent/state/state.h"
#include "internal/agent/syncclient/fakeserver_testutil.h"
#include "internal/base/file.h"
#include "internal/joinblob/joinblob.h"
#include "internal/transport/framing.h"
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

// Without a hypervisor and firmware on this machine, serving would fetch them from the
// release site; these tests turn that off as an operator who manages them by hand does.
std::unique_ptr<e2e::Process> Agent(std::vector<std::string> args) {
  args.insert(args.begin(), {AgentBinary(), "-bootstrap-url", ""});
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

  // Stores an identity that points at `link`, as join would have.
  void Enrolled(const syncclient::testutil::FakeServer& link, const std::string& host) {
    fs::create_directories(dir_ / "state");
    ASSERT_TRUE(base::WriteFileAtomic(
        (dir_ / "state" / "identity.json").string(),
        R"({"HostID":")" + host + R"(","Credential":"c","BridgeCIDR":"","ServerQUICAddr":")" +
            link.Addr() + R"(","ServerCertSHA256":")" + link.Pin() + "\"}",
        0600));
  }

  fs::path dir_;
};

TEST_F(AgentServeTest, EnrollServeReportAndStop) {
  syncclient::testutil::FakeServer link;
  enrollclient::testutil::EnrollServer http;
  http.Answer(201, enrollclient::testutil::EnrolledBody("h-7", "h-7.1.1.ff", "10.77.5.0/24"));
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
  syncclient::testutil::FakeServer link;
  Enrolled(link, "h-9");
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

pb::ExposureSpec Exposure(const std::string& id, const std::string& vm, int guest_port, int host_port,
                          const std::string& protocol) {
  pb::ExposureSpec e;
  e.set_id(id);
  e.set_vm_id(vm);
  e.set_guest_port(static_cast<uint32_t>(guest_port));
  e.set_host_port(static_cast<uint32_t>(host_port));
  e.set_protocol(protocol);
  return e;
}

// The snapshot's exposures are served from the VM's recorded address, their counters come
// back in the reports, and their host ports are free once the agent has stopped.
TEST_F(AgentServeTest, ServesTheSnapshotsExposuresFromTheRecordedAddress) {
  namespace xp = exposeproxy::testutil;
  syncclient::testutil::FakeServer link;
  Enrolled(link, "h-3");
  auto guest = xp::Echo::Start({"--tcp", "127.0.0.1:0", "--udp", "127.0.0.1:0"});
  const std::string vm = "0123456789abcdef0123456789abcdef";
  {
    auto st = state::Store::Open(State());
    ASSERT_TRUE(st);
    state::Record rec;
    rec.Spec.VMID = vm;
    rec.IP = "127.0.0.1";
    ASSERT_TRUE(st->SaveVM(rec));
  }
  const int tcp = e2e::FreePort(false), udp = e2e::FreePort(true), lost = e2e::FreePort(false);

  auto agent = Agent({"-state-dir", State()});
  auto peer = link.Accept();
  ASSERT_TRUE(peer.up) << agent->Stderr();
  peer.OpenDown();
  auto snapshot = [&](uint64_t epoch) {
    pb::ServerMessage m;
    m.mutable_snapshot()->set_epoch(epoch);
    *m.mutable_snapshot()->add_exposures() = Exposure("web", vm, guest->Port("tcp"), tcp, "tcp");
    *m.mutable_snapshot()->add_exposures() = Exposure("dns", vm, guest->Port("udp"), udp, "udp");
    // A VM without a record has no address: its connections are dropped.
    *m.mutable_snapshot()->add_exposures() = Exposure("lost", "fedcba9876543210fedcba9876543210",
                                                     guest->Port("tcp"), lost, "tcp");
    peer.Send(m);
  };
  // The next report for `epoch`; the tick's reports of an older one are passed over.
  auto report_of = [&](uint64_t epoch) -> std::optional<pb::Report> {
    for (;;) {
      auto rep = peer.NextReport();
      if (!rep || rep->last_seen_epoch() >= epoch) return rep;
    }
  };

  snapshot(1);
  auto rep = report_of(1);
  ASSERT_TRUE(rep) << agent->Stderr();
  ASSERT_EQ(rep->exposures_size(), 3);
  const std::vector<std::string> ids{"web", "dns", "lost"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rep->exposures(i).id(), ids[static_cast<size_t>(i)]);
    EXPECT_EQ(rep->exposures(i).state(), "active") << rep->exposures(i).reason();
  }

  auto conn = xp::DialTCP("127.0.0.1", static_cast<uint16_t>(tcp));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(xp::RoundTrip(conn->get(), "through the agent"), "through the agent");
  xp::UdpClient client;
  ASSERT_TRUE(client.Send(static_cast<uint16_t>(udp), "datagram"));
  EXPECT_EQ(client.Recv(std::chrono::milliseconds(10000)), "datagram");
  auto dropped = xp::DialTCP("127.0.0.1", static_cast<uint16_t>(lost));
  ASSERT_TRUE(dropped) << dropped.error().Text();
  EXPECT_TRUE(xp::AwaitEnd(dropped->get(), std::chrono::milliseconds(10000)));

  snapshot(2);
  rep = report_of(2);
  ASSERT_TRUE(rep) << agent->Stderr();
  ASSERT_EQ(rep->exposures_size(), 3);
  EXPECT_EQ(rep->exposures(0).sessions().active(), 1);  // the open connection
  EXPECT_EQ(rep->exposures(1).sessions().active(), 1);  // the client's session
  EXPECT_EQ(rep->exposures(2).sessions().active(), 0);
  EXPECT_EQ(rep->exposures(2).sessions().dropped(), 1);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(kWait), 0) << agent->Stderr();
  EXPECT_TRUE(xp::CanBind("tcp", static_cast<uint16_t>(tcp)));
  EXPECT_TRUE(xp::CanBind("udp", static_cast<uint16_t>(udp)));
  EXPECT_TRUE(xp::CanBind("tcp", static_cast<uint16_t>(lost)));
}

// VMs whose hypervisors outlived the agent, on the same state directory: tarno-fakehv
// processes started by a driver of the test in this boot.
class AgentConsoleTest : public cloudhv::testutil::DriverTest {
 protected:
  void TearDown() override {
    cloudhv::testutil::DriverTest::TearDown();
    [[maybe_unused]] auto gone = testutil::Cmd({"ip", "link", "del", "tarno0"});
  }
  std::string State() const { return dir_ + "/state"; }
  void WriteIdentity(const syncclient::testutil::FakeServer& link) {
    ASSERT_TRUE(base::WriteFileAtomic(
        State() + "/identity.json",
        R"({"HostID":"h-3","Credential":"c","BridgeCIDR":"","ServerQUICAddr":")" + link.Addr() +
            R"(","ServerCertSHA256":")" + link.Pin() + "\"}",
        0600));
  }
  void SaveRecord(const std::string& vm) {
    state::Record r;
    r.Spec = Spec(vm);
    ASSERT_TRUE(st_->SaveVM(r));
  }
  // A console tunnel as the server opens one; its reply frame in `reply`.
  static std::shared_ptr<transport::Stream> OpenConsole(syncclient::testutil::FakeServer::Peer& peer,
                                                        const std::string& vm,
                                                        pb::AgentMessage& reply) {
    auto s = peer.conn->OpenStream(base::Context::Background().WithTimeout(kWait));
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return nullptr;
    pb::ServerMessage open;
    open.mutable_console_open()->set_vm_id(vm);
    EXPECT_TRUE(transport::WriteMsg(**s, open));
    (*s)->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
    auto st = transport::ReadMsg(**s, reply, transport::DefaultMaxFrame);
    EXPECT_TRUE(st) << st.error().Text();
    return *s;
  }
  // Console bytes until `want` has come or the stream ends.
  static std::string ReadUntil(transport::Stream& s, const std::string& want) {
    std::string got;
    char buf[4096];
    while (got.find(want) == std::string::npos) {
      auto n = s.Read(buf);
      if (!n) break;
      got.append(buf, *n);
    }
    return got;
  }
};

TEST_F(AgentConsoleTest, ConsolesOfVMsRunningAtStartServeViewersUntilTheAgentStops) {
  syncclient::testutil::FakeServer link;
  WriteIdentity(link);
  const std::string running = NewVMID(), gone = NewVMID();
  auto d = NewDriver(hostinfo::BootID());
  const pid_t hv = BootReady(*d, Spec(running));
  ASSERT_GT(hv, 0);
  SaveRecord(running);
  SaveRecord(gone);  // recorded, but no hypervisor runs it
  const std::string banner = "tarno-fakehv serial console of VM " + running + "\r\n";

  auto agent = Agent({"-state-dir", State()});
  auto peer = link.Accept();
  ASSERT_TRUE(peer.up) << agent->Stderr();
  peer.OpenDown();  // no snapshot: the engine never touches the VMs

  pb::AgentMessage reply;
  auto s = OpenConsole(peer, running, reply);
  ASSERT_TRUE(s);
  ASSERT_TRUE(reply.has_console_opened()) << agent->Stderr();
  EXPECT_TRUE(reply.console_opened().ok()) << reply.console_opened().error();
  EXPECT_EQ(ReadUntil(*s, banner), banner);  // the pump started at start-up had it
  ASSERT_TRUE(s->Write(base::Context::Background().WithTimeout(kWait), "abc\n"));
  EXPECT_EQ(ReadUntil(*s, "abc\n"), "abc\n");

  pb::AgentMessage refused;
  auto none = OpenConsole(peer, gone, refused);
  ASSERT_TRUE(none);
  EXPECT_FALSE(refused.console_opened().ok());
  EXPECT_EQ(refused.console_opened().error(),
            "no console for vm \"" + gone + "\" (powered off, or not on this host?)");

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(kWait), 0) << agent->Stderr();
  char buf[64];
  EXPECT_FALSE(s->Read(buf).has_value());  // the viewer ended with the agent
  EXPECT_EQ(base::ReadFile(st_->SerialLogPath(running)).value_or(""), banner + "abc\n");
  // The VM runs on, and its console is free for the next agent.
  EXPECT_EQ(::kill(hv, 0), 0);
  auto conn = cloudhv::ConsoleSource([&](const std::string& vm) {
                return st_->SerialSocketPath(vm);
              }).Open(running);
  ASSERT_TRUE(conn) << conn.error().Text();
  std::string got;
  while (got.find("\r\n") == std::string::npos) {
    auto n = (*conn)->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, banner);
}

}  // namespace
}  // namespace tarno::agent::run
