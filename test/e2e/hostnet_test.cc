// Host networking of the real tarno-agent, black-box, inside network namespaces: the agent
// serves a small server end of the link (the desired state is sent as snapshots and the
// reports are read back), boots VMs through tarno-fakehv, whose cards are relayed into a
// guest namespace per VM, and the guests run the real udhcpc. Operators' networks are
// bridges with dnsmasq in namespaces of their own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/dhcp/client_testutil.h"
#include "internal/agent/dhcp/message.h"
#include "internal/agent/ipalloc/ipalloc.h"
#include "internal/agent/state/state.h"
#include "internal/agent/syncclient/fakeserver_testutil.h"
#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/httpget/testserver_testutil.h"
#include "test/e2e/process.h"
#include "test/netns/netns_testutil.h"
#include "tools/fakehv/fakehv_testutil.h"

namespace tarno::e2e {
namespace {

namespace fs = std::filesystem;
namespace nt = tarno::testutil;
namespace hv = tarno::tools::fakehv::testutil;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Taps "vmt-01234567", "vmt-fedcba98", "vmt-00112233".
const std::string kVM1 = "0123456789abcdef0123456789abcdef";
// The ids already differ in their first four digits. Guest, Spec and Udhcpc cut an id to four for
// namespace, VM and script names, so a new id must stay distinct there, and in the first eight for
// the link names.
const std::string kVM2 = "fedcba9876543210fedcba9876543210";
const std::string kVM3 = "00112233445566778899aabbccddeeff";

// An upper bound for polling, not a delay: Await and AwaitCards return as soon as their condition
// holds.
constexpr auto kBoot = 60s;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A failed command is recorded without ending the test. The caller then goes on with an empty
// string, so checks on the output fail as well.
std::string Must(const std::vector<std::string>& argv) {
  auto r = nt::Cmd(argv);
  EXPECT_TRUE(r) << r.error().Text();
  return r.value_or("");
}

// The pointer leads into `r`, so the report must outlive it. A VM the report does not mention
// gives nullptr, which the predicates test before they read a field.
const pb::VMStatus* VMOf(const pb::Report& r, const std::string& id) {
  for (const auto& v : r.vms()) {
    if (v.vm_id() == id) return &v;
  }
  return nullptr;
}

// Fixture around one agent process at a time. A test makes its guest namespaces and bridges,
// starts the agent, then changes desired_ through Desire and polls reports with Await. desired_,
// epoch_ and the state directory outlive StopAgent, so a second StartAgent in the same test
// continues from the same state.
class HostNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the hypervisor's sockets live below it, and socket paths have a small limit.
    static int test_number = 0;
    // The counter separates tests run in one process, the pid separates processes: process 4242
    // uses /tmp/tn4242-1, then /tmp/tn4242-2.
    dir_ = fs::path("/tmp") / ("tn" + std::to_string(::getpid()) + "-" + std::to_string(++test_number));
    // A pid can come round again, so a directory left by an earlier run is removed first.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "fakehv");
    std::ofstream(dir_ / "fw") << "firmware";
    // The agent hands its environment to the hypervisors it starts.
    ::setenv("FAKEHV_DIR", (dir_ / "fakehv").c_str(), 1);
    images_.Route("/base.img", httpget::testutil::Reply::Body(200, image_));
    // The default guest subnet, giving the bridge 10.77.1.1. A test that needs another one saves
    // again before it starts the agent.
    SaveIdentity("10.77.1.0/24");
  }

  // The order matters. The agent goes first because it boots a VM again when its hypervisor dies;
  // then the hypervisors are killed, and the namespaces and links follow once their users are
  // gone.
  void TearDown() override {
    // The exit status is not checked here, because the test may already have failed and left the
    // agent in some odd state. agent_ is null when the test stopped it itself or never started it.
    if (agent_) StopAgent(false);
    KillHypervisors();
    guests_.clear();
    ops_.clear();
    dnsmasq_.clear();
    // The run's namespace is this program's own: every link and rule here is the test's.
    auto links = nt::Cmd({"ip", "-o", "link", "show"});
    std::istringstream in(links.value_or(""));
    for (std::string line; std::getline(in, line);) {
      // Cuts the name out of a line such as "7: st0@if2: <...>": a is 1, the search from index 3
      // stops at the '@' at index 6, and "st0" remains. A link without a peer ends at the ':'
      // instead.
      const size_t a = line.find(": "), b = line.find_first_of(":@", a + 2);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string name = line.substr(a + 2, b - a - 2);
      // Deleting one end of a veth pair removes the other too, so a later delete of that peer
      // fails; the result is dropped for that reason.
      if (name != "lo") [[maybe_unused]] auto gone = nt::Cmd({"ip", "link", "del", name});
    }
    // The next test counts rules and expects exactly one of each, so none may carry over.
    [[maybe_unused]] auto flushed = nt::Cmd({"nft", "flush", "ruleset"});
    fs::remove_all(dir_);
  }

  std::string StateDir() const { return (dir_ / "agent").string(); }

  // Call this while no agent runs, since the agent reads the same directory at its start. The
  // store is closed again on return, and a later call replaces the subnet saved by SetUp.
  void SaveIdentity(const std::string& cidr) {
    auto st = agent::state::Store::Open(StateDir());
    ASSERT_TRUE(st) << st.error().Text();
    // AgentArgs passes an empty --bootstrap-url, so the address and certificate pin the agent
    // dials come from this record.
    auto saved = st->SaveIdentity({.HostID = "h-1",
                                   .Credential = "cred",
                                   .BridgeCIDR = cidr,
                                   .ServerQUICAddr = link_.Addr(),
                                   .ServerCertSHA256 = link_.Pin()});
    ASSERT_TRUE(saved) << saved.error().Text();
  }

  std::vector<std::string> AgentArgs(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {BuiltProgram("cmd/tarno-agent/tarno-agent"),
                                     "--state-dir", StateDir(),
                                     "--bootstrap-url", "",
                                     "--ch-bin", BuiltProgram("tools/fakehv/tarno-fakehv"),
                                     "--firmware", (dir_ / "fw").string(),
                                     "--tombstone-grace", "1s"};
    // The extra flags go last, and a flag may be repeated, as the tests do with --host-network.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // Starts the agent and takes its session; the desired state so far is sent at once.
  void StartAgent(const std::vector<std::string>& extra = {}) {
    // The process comes before Accept, which waits for the agent to dial in.
    agent_ = std::make_unique<Process>(AgentArgs(extra));
    peer_ = link_.Accept(30s);
    // A failed assertion leaves just this method, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(peer_.up) << agent_->Stderr();
    peer_.OpenDown();
    Send();
    // The first report shows that the session works in both directions before the test goes on.
    ASSERT_TRUE(peer_.NextReport()) << agent_->Stderr();
  }

  // SIGTERM, and the agent leaves with status 0; running VMs stay.
  void StopAgent(bool check = true) {
    agent_->Signal(SIGTERM);
    // When the agent does not leave within 20s there is no status, and the comparison with 0 fails
    // too.
    auto code = agent_->Wait(20s);
    if (check) {
      EXPECT_EQ(code, 0) << agent_->Stderr();
    }
    // Reset comes after the check, which still reads the standard error of the process.
    agent_.reset();
    // Drops the ended session, so that StartAgent can take a new one.
    peer_ = {};
  }

  // The agent's start, which must fail: its standard error.
  std::string FailedStart(const std::vector<std::string>& extra = {}) {
    // A process of its own: agent_ stays untouched and no session is accepted, because the agent
    // is expected to leave before it serves anything.
    Process p(AgentArgs(extra));
    EXPECT_EQ(p.Wait(30s), 1) << p.Stderr();
    return p.Stderr();
  }

  // A VM without a network name gets one card, on the agent's own bridge; with a name it gets a
  // second card on the operator's bridge. Boot counts on this when it waits for the cards.
  pb::VMSpec Spec(const std::string& id, const std::string& network = "") const {
    pb::VMSpec s;
    s.set_vm_id(id);
    s.set_name("vm-" + id.substr(0, 4));
    s.set_image_url(images_.URL("/base.img"));
    // Hashed from the very bytes that images_ serves, so the two agree even if image_ changes.
    s.set_image_sha256(base::Sha256Hex(image_));
    s.set_vcpus(1);
    s.set_mem_mb(256);
    s.set_disk_gb(1);
    s.set_power_state("running");
    s.set_network(network);
    return s;
  }

  // Each message carries the whole desired state, not a change to it. The epoch keeps rising
  // across agent restarts, so a restarted agent is never sent a number that was used before.
  void Send() {
    pb::ServerMessage m;
    m.mutable_snapshot()->set_epoch(++epoch_);
    for (const auto& [id, spec] : desired_) *m.mutable_snapshot()->add_vms() = spec;
    peer_.Send(m);
  }

  // A spec for an id that is already desired replaces the old one. The other VMs are sent along
  // unchanged.
  void Desire(const pb::VMSpec& spec) {
    desired_[spec.vm_id()] = spec;
    Send();
  }

  // Sends the desired state again until a report satisfies `pred`; that report.
  std::optional<pb::Report> Await(const std::function<bool(const pb::Report&)>& pred,
                                  std::chrono::milliseconds within = kBoot) {
    // The deadline is looked at between rounds, so the wait can run over it by about one round: up
    // to 2s for a report and 200ms of sleep.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      // A report that fails `pred` is dropped, and a timeout is treated the same way: pause, send
      // again, read the next one.
      if (auto r = peer_.NextReport(2s); r && pred(*r)) return r;
      std::this_thread::sleep_for(200ms);
      Send();
    }
    return std::nullopt;
  }

  // Until the VM is reported ready and running with an address; its address.
  std::string AwaitRunning(const std::string& id) {
    auto r = Await([&](const pb::Report& r) {
      // All conditions must hold in one and the same report; ready in one and an address in
      // another is not enough.
      const pb::VMStatus* v = VMOf(r, id);
      return v != nullptr && v->phase() == "ready" && v->power_state() == "running" && !v->ip().empty();
    });
    if (!r) {
      // Not fatal here, because the method returns a value. The empty address is what callers then
      // trip over, as in Boot.
      ADD_FAILURE() << "VM " << id << " never ran\n" << agent_->Stderr();
      return "";
    }
    // The predicate has already found the VM in this report, so the pointer cannot be null.
    return VMOf(*r, id)->ip();
  }

  // A guest namespace for the VM: tarno-fakehv relays its cards there.
  const nt::Netns& Guest(const std::string& id) {
    auto ns = nt::Netns::Make("g" + id.substr(0, 4));
    EXPECT_TRUE(ns) << ns.error().Text();
    auto [it, fresh] = guests_.emplace(id, std::move(*ns));
    // The file is closed at the end of this statement, so it is complete before the test desires
    // the VM and a hypervisor starts. The name comes from the map entry because `ns` has been
    // moved from.
    std::ofstream(dir_ / "fakehv" / (id + ".faults.json")) << nlohmann::json{{"guest_netns", it->second.name()}}.dump();
    return it->second;
  }

  // Events are kept per VM, not per process, so the boots of one VM add up in one log. AwaitCards
  // and the counts of "start" rely on that.
  hv::Events Events(const std::string& id) const { return hv::Events((dir_ / "fakehv").string(), id); }

  // Waits for the `boot`-th (from 0) boot of the VM to have its cards relayed.
  void AwaitCards(const std::string& id, int cards, int boot = 0) {
    // One "nic" event per card, counted from 0 over all boots. With 2 cards, boot 0 is complete at
    // index 1 and boot 1 at index 3; this holds as long as the VM has the same number of cards at
    // each boot.
    ASSERT_TRUE(Events(id).WaitFor("nic", kBoot, (boot + 1) * cards - 1)) << agent_->Stderr();
  }

  // udhcpc in the VM's guest namespace on `iface`, with `flags`; what its script was told at
  // "bound" (empty when it got no lease).
  std::map<std::string, std::string> Udhcpc(const std::string& id, const std::string& iface,
                                            const std::vector<std::string>& flags = {}, int* code = nullptr) {
    // Throws unless the id was put into guests_ before, by Guest or by hand.
    const nt::Netns& g = guests_.at(id);
    const std::string script = (dir_ / ("udhcpc-" + id.substr(0, 4))).string();
    const std::string got = script + ".out";
    // Without this, a run that gets no lease would return what the previous run for the same VM
    // wrote.
    fs::remove(got);
    // udhcpc passes the event as $1 and the lease in the environment. The script just records it
    // and never configures the card, so a test that needs the address on the interface adds it
    // itself.
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = bound ] || exit 0\n"
                          << "printf 'ip=%s\\nsubnet=%s\\nrouter=%s\\ndns=%s\\nlease=%s\\nserverid=%s\\n' "
                             "\"$ip\" \"$subnet\" \"$router\" \"$dns\" \"$lease\" \"$serverid\" > "
                          << got << "\n";
    ::chmod(script.c_str(), 0700);
    // Stay in the foreground, quit once a lease is held, and fail instead of retrying for ever:
    // five tries, one second apart.
    std::vector<std::string> argv = {"udhcpc", "-i", iface, "-f", "-q", "-n", "-t", "5", "-T", "1", "-s", script};
    // Appended last so that a flag given again wins: "-t 3" from a test replaces the "-t 5" above.
    argv.insert(argv.end(), flags.begin(), flags.end());
    Process p(g.Exec(argv));
    const auto rc = p.Wait(60s);
    // -1 stands for a client that gave no exit status within the minute.
    if (code != nullptr) *code = rc.value_or(-1);
    std::map<std::string, std::string> out;
    std::ifstream in(got);
    for (std::string line; std::getline(in, line);) {
      if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  // An operator's network: bridge `bridge` with dnsmasq at 192.168.<n>.1 in a namespace of
  // its own, leasing .50 to .60.
  void Operator(const std::string& bridge, int n) {
    // One name serves for both the namespace and the host's end of the veth pair, for example
    // "op10".
    const std::string suffix = "op" + std::to_string(n);
    // The bridge must exist before the agent starts, which refuses a --host-network bridge it
    // cannot find. The host itself takes no address on it.
    ASSERT_TRUE(nt::CmdAll({{"ip", "link", "add", bridge, "type", "bridge"}, {"ip", "link", "set", bridge, "up"}}));
    auto op = nt::Netns::Make(suffix);
    ASSERT_TRUE(op) << op.error().Text();
    ASSERT_TRUE(nt::Veth(suffix, "eth0", *op));
    const std::string net = "192.168." + std::to_string(n) + ".";
    ASSERT_TRUE(nt::CmdAll({{"ip", "link", "set", suffix, "master", bridge},
                            op->Exec({"ip", "addr", "add", net + "1/24", "dev", "eth0"})}));
    auto d = nt::Dnsmasq::Start(*op, "eth0", net + "50", net + "60");
    ASSERT_TRUE(d) << d.error().Text();
    // Pushed together with the namespace, so one index means the same network in dnsmasq_ and
    // ops_: 0 is the first Operator call.
    dnsmasq_.push_back(std::move(*d));
    ops_.push_back(std::move(*op));
  }

  // The hypervisors outlive the agent by design; the test ends them.
  void KillHypervisors() {
    std::error_code ec;
    // With the error code form, a missing directory gives an empty loop instead of an exception
    // during teardown.
    for (const auto& e : fs::directory_iterator(dir_ / "fakehv", ec)) {
      const std::string name = e.path().filename();
      if (!name.ends_with(".events.jsonl")) continue;
      // The id is the part of the file name before the first dot. A VM that was booted twice has
      // two "start" events, and each pid is tried.
      for (const auto& ev : hv::Events((dir_ / "fakehv").string(), name.substr(0, name.find('.'))).All()) {
        if (ev.value("event", "") != "start") continue;
        KillFake(ev.value("pid", 0));
      }
    }
  }

  // Kills `pid` when it is still one of this test's fakes.
  static void KillFake(long pid) {
    // kill() takes 0 and negative numbers as process groups, so a "start" event without a pid,
    // read as 0, must stop here.
    if (pid <= 0) return;
    // The process may be gone and its pid taken by another program, so the command line is checked
    // first. A process that no longer exists reads as empty and is left alone.
    const std::string cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    if (cmdline.find("tarno-fakehv") == std::string::npos) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Waits for the exit, so that teardown does not go on while the process still holds its tap or
    // namespace.
    hv::WaitExit(static_cast<pid_t>(pid), 5s);
  }

  fs::path dir_;
  agent::syncclient::testutil::FakeServer link_;
  agent::syncclient::testutil::FakeServer::Peer peer_;
  httpget::testutil::TestServer images_;
  const std::string image_ = std::string(1 << 20, 'i');
  std::unique_ptr<Process> agent_;
  // Keyed by VM id. Erasing an entry leaves the VM out of the next snapshot; the tombstone flag is
  // what asks for its destruction.
  std::map<std::string, pb::VMSpec> desired_;
  uint64_t epoch_ = 0;
  std::map<std::string, nt::Netns> guests_;
  std::vector<nt::Netns> ops_;
  std::vector<std::unique_ptr<nt::Dnsmasq>> dnsmasq_;
};

TEST_F(HostNet, TwoStartsLeaveOneAddressOneRuleAndForwarding) {
  ASSERT_TRUE(nt::CmdAll({{"ip", "link", "add", "br-lan", "type", "bridge"}}));
  for (int start = 0; start < 2; ++start) {
    ASSERT_NO_FATAL_FAILURE(StartAgent({"--host-network", "lan=br-lan"}));
    // Stopping before this line could cut the start short, and the second round would then not
    // meet a finished setup.
    ASSERT_TRUE(agent_->WaitForLine("agent started", 20s)) << agent_->Stderr();
    StopAgent();
  }
  const std::string addrs = Must({"ip", "-o", "-4", "addr", "show", "dev", "tarno0"});
  // Two counts together: one address in all, and that one is the expected address. The same
  // pairing is used for the rules below.
  EXPECT_EQ(Count(addrs, " inet "), 1u) << addrs;
  EXPECT_EQ(Count(addrs, " inet 10.77.1.1/24 "), 1u) << addrs;
  const std::string nat = Must({"nft", "list", "chain", "ip", "tarno", "postrouting"});
  EXPECT_EQ(Count(nat, "masquerade"), 1u) << nat;
  // The destination part keeps traffic between guests out of the masquerade, so they see each
  // other's real addresses.
  EXPECT_EQ(Count(nat, "ip saddr 10.77.1.0/24 ip daddr != 10.77.1.0/24 masquerade"), 1u) << nat;
  const std::string filter = Must({"nft", "list", "chain", "bridge", "tarno", "prerouting"});
  EXPECT_EQ(Count(filter, "iifname \"vml-*\" udp sport 67 drop"), 1u) << filter;
  EXPECT_EQ(Count(filter, "drop"), 1u) << filter;
  EXPECT_EQ(base::ReadFile("/proc/sys/net/ipv4/ip_forward").value_or(""), "1\n");
}

TEST_F(HostNet, StartRefusals) {
  ASSERT_TRUE(nt::CmdAll({{"ip", "link", "add", "vc0", "type", "veth", "peer", "name", "vc1"},
                          {"ip", "addr", "add", "10.77.1.5/16", "dev", "vc0"}}));
  EXPECT_EQ(FailedStart(),
            "tarno-agent: guest subnet 10.77.1.0/24 already contains 10.77.1.5, configured on vc0: putting the "
            "bridge there would make this host's own address a local one, and it would stop answering anything "
            "that dials it — give this host a subnet it is not already on (--bridge-cidr)\n");
  EXPECT_FALSE(nt::Cmd({"ip", "link", "show", "dev", "tarno0"}));  // refused before the bridge

  // vc0 still holds the colliding address here, so this message also shows that the bridges are
  // checked before the subnet.
  EXPECT_EQ(FailedStart({"--host-network", "lan=br-missing"}),
            "tarno-agent: --host-network lan=br-missing: br-missing is not an existing bridge on this host; "
            "declare it in the host's own network config first (tarno attaches to bridges, it does not create "
            "them)\n");

  // An address of a wider network around the guest subnet, outside it, is no collision.
  ASSERT_TRUE(nt::CmdAll({{"ip", "addr", "flush", "dev", "vc0"}, {"ip", "addr", "add", "10.77.0.1/16", "dev", "vc0"}}));
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  EXPECT_TRUE(agent_->WaitForLine("agent started", 20s)) << agent_->Stderr();
}

TEST_F(HostNet, AGuestGetsItsReservedLeaseAndNothingElseIsAnswered) {
  Guest(kVM1);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  Desire(Spec(kVM1));
  // .1 belongs to the bridge, so the first VM gets .2.
  EXPECT_EQ(AwaitRunning(kVM1), "10.77.1.2");
  ASSERT_NO_FATAL_FAILURE(AwaitCards(kVM1, 1));
  const std::string link = Must({"ip", "-o", "link", "show", "dev", "vmt-01234567"});
  EXPECT_THAT(link, HasSubstr("master tarno0"));

  auto lease = Udhcpc(kVM1, "eth0");
  EXPECT_EQ(lease, (std::map<std::string, std::string>{{"ip", "10.77.1.2"},
                                                       {"subnet", "255.255.255.0"},
                                                       {"router", "10.77.1.1"},
                                                       {"dns", "1.1.1.1 9.9.9.9"},
                                                       {"lease", "43200"},
                                                       {"serverid", "10.77.1.1"}}))
      << agent_->Stderr();

  // A REQUEST for another address is answered with an ACK of the reserved one.
  const auto mac = *agent::dhcp::ParseMAC(agent::state::MAC(kVM1));
  auto client = nt::InNetns(guests_.at(kVM1).name(), [] { return agent::dhcp::testutil::Client::Open("eth0"); });
  ASSERT_TRUE(client) << client.error().Text();
  auto req = agent::dhcp::testutil::ClientMessage(agent::dhcp::MessageType::kRequest, mac, 0x5eed);
  // The broadcast flag: eth0 has no address yet, so the reply must not depend on one.
  req.flags = 0x8000;
  req.SetIPv4Option(agent::dhcp::kOptRequestedIP, {10, 77, 1, 200});
  ASSERT_TRUE((*client)->Send(req));
  std::optional<agent::dhcp::testutil::Received> ack;
  // Skips replies to other transactions. The loop ends with the matching reply, or with none after
  // 10s without a message, which the next assertion catches.
  while ((ack = (*client)->Receive(10s)) && ack->msg.xid != 0x5eed) {
  }
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->msg.Type(), agent::dhcp::MessageType::kAck);
  EXPECT_EQ(agent::ipalloc::Format(ack->msg.yiaddr), "10.77.1.2");
  client->reset();

  // A machine on the bridge without a reservation gets nothing.
  auto stranger = nt::Netns::Make("stranger");
  ASSERT_TRUE(stranger) << stranger.error().Text();
  ASSERT_TRUE(nt::Veth("st0", "eth0", *stranger));
  ASSERT_TRUE(nt::CmdAll({{"ip", "link", "set", "st0", "master", "tarno0"},
                          stranger->Exec({"ip", "link", "set", "eth0", "address", "02:00:00:00:00:99"})}));
  // Stored under a made-up id because Udhcpc looks the namespace up in guests_.
  guests_.emplace("stranger", std::move(*stranger));
  int code = 0;
  EXPECT_TRUE(Udhcpc("stranger", "eth0", {"-t", "3"}, &code).empty());
  // The client gave up by itself or ran out of time; an empty map alone could also come from a
  // script that failed to write.
  EXPECT_NE(code, 0);
}

TEST_F(HostNet, GuestsLeaveMasqueradedAndMeetEachOtherUnchanged) {
  Guest(kVM1);
  Guest(kVM2);
  auto outside = nt::Netns::Make("outside");
  ASSERT_TRUE(outside) << outside.error().Text();
  ASSERT_TRUE(nt::Veth("up0", "eth0", *outside));
  ASSERT_TRUE(nt::CmdAll({{"ip", "addr", "add", "192.0.2.1/24", "dev", "up0"},
                          outside->Exec({"ip", "addr", "add", "192.0.2.2/24", "dev", "eth0"})}));
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  Desire(Spec(kVM1));
  Desire(Spec(kVM2));
  const std::string ip1 = AwaitRunning(kVM1), ip2 = AwaitRunning(kVM2);
  ASSERT_NE(ip1, ip2);
  for (const auto& [id, ip] : {std::pair{kVM1, ip1}, std::pair{kVM2, ip2}}) {
    ASSERT_NO_FATAL_FAILURE(AwaitCards(id, 1));
    ASSERT_EQ(Udhcpc(id, "eth0")["ip"], ip);
    // Udhcpc does not configure the card, so the leased address and the route through the bridge
    // are set by hand.
    ASSERT_TRUE(nt::CmdAll({guests_.at(id).Exec({"ip", "addr", "add", ip + "/24", "dev", "eth0"}),
                            guests_.at(id).Exec({"ip", "route", "add", "default", "via", "10.77.1.1"})}));
  }
  // All three sockets are bound before anything is sent, since a datagram to an unbound port would
  // be lost.
  auto far = nt::InNetns(outside->name(), [] { return nt::Udp::Bind("192.0.2.2", 9000); });
  ASSERT_TRUE(far) << far.error().Text();
  auto near = nt::InNetns(guests_.at(kVM2).name(), [&] { return nt::Udp::Bind(ip2, 9000); });
  ASSERT_TRUE(near) << near.error().Text();
  auto guest = nt::InNetns(guests_.at(kVM1).name(), [&] { return nt::Udp::Bind(ip1, 0); });
  ASSERT_TRUE(guest) << guest.error().Text();

  ASSERT_TRUE((*guest)->SendTo("192.0.2.2", 9000, "out"));
  auto got_far = (*far)->Recv(10s);
  ASSERT_TRUE(got_far);
  // The source is the host's own address on up0, not the guest's: the packet was masqueraded on
  // its way out.
  EXPECT_EQ(*got_far, std::make_pair(std::string("192.0.2.1"), std::string("out")));
  ASSERT_TRUE((*guest)->SendTo(ip2, 9000, "next door"));
  auto got_near = (*near)->Recv(10s);
  ASSERT_TRUE(got_near);
  EXPECT_EQ(*got_near, std::make_pair(ip1, std::string("next door")));
}

TEST_F(HostNet, AForeignLinkUnderTheTapsNameFailsTheVMAtOnce) {
  ASSERT_TRUE(nt::CmdAll({{"ip", "link", "add", "vmt-01234567", "type", "veth", "peer", "name", "vmp-0"}}));
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  Desire(Spec(kVM1));
  // Waits for any error, not for the phase, so that the first failure reported is the one examined
  // below.
  auto r = Await([](const pb::Report& r) {
    const pb::VMStatus* v = VMOf(r, kVM1);
    return v != nullptr && !v->last_error().empty();
  });
  ASSERT_TRUE(r) << agent_->Stderr();
  // Failed at the first attempt: retrying cannot cure it.
  EXPECT_EQ(VMOf(*r, kVM1)->phase(), "failed");
  EXPECT_EQ(VMOf(*r, kVM1)->last_error(),
            "attach network " + kVM1 +
                ": link vmt-01234567 exists but is not a TAP device — name collision or stale interface; remove "
                "it or rename the VM");
  // The failure comes before the hypervisor: none was started for this VM.
  EXPECT_EQ(Events(kVM1).Count("start"), 0);
}

TEST_F(HostNet, AnExhaustedSubnetRefusesTheNextVMAndADestroyedVMsAddressIsReused) {
  // A /30 has four addresses: .0 for the network, .1 for the bridge, .3 for broadcast. That leaves
  // .2 for a single guest.
  SaveIdentity("10.77.1.0/30");
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  Desire(Spec(kVM1));
  EXPECT_EQ(AwaitRunning(kVM1), "10.77.1.2");
  Desire(Spec(kVM2));
  auto r = Await([](const pb::Report& r) {
    const pb::VMStatus* v = VMOf(r, kVM2);
    return v != nullptr && !v->last_error().empty();
  });
  ASSERT_TRUE(r) << agent_->Stderr();
  EXPECT_THAT(VMOf(*r, kVM2)->last_error(), HasSubstr("no free IP in 10.77.1.0/30"));

  // The first VM goes; once destroyed, its address is the next VM's.
  desired_[kVM1].set_tombstoned(true);
  ASSERT_TRUE(Await([](const pb::Report& r) {
    return std::find(r.destroyed().begin(), r.destroyed().end(), kVM1) != r.destroyed().end();
  })) << agent_->Stderr();
  desired_.erase(kVM1);
  // The refused VM must go as well, or it would compete with the third one for the single free
  // address.
  desired_.erase(kVM2);
  Desire(Spec(kVM3));
  EXPECT_EQ(AwaitRunning(kVM3), "10.77.1.2");
}

// Two operators' networks, each with its own dnsmasq, and a VM on each.
class NamedNet : public HostNet {
 protected:
  void SetUp() override {
    HostNet::SetUp();
    ASSERT_NO_FATAL_FAILURE(Operator("br-a", 10));
    ASSERT_NO_FATAL_FAILURE(Operator("br-b", 20));
  }
  void Boot(const std::vector<std::pair<std::string, std::string>>& vms) {
    // All VMs are desired before the first is awaited, so they can boot side by side.
    for (const auto& [id, network] : vms) {
      Guest(id);
      Desire(Spec(id, network));
    }
    for (const auto& [id, network] : vms) {
      ASSERT_FALSE(AwaitRunning(id).empty());
      // With a named network the VM has eth0 on tarno0 and eth1 on the operator's bridge.
      ASSERT_NO_FATAL_FAILURE(AwaitCards(id, network.empty() ? 1 : 2));
    }
  }
  // Until the VM's reported network address is `ip`.
  bool AwaitNetworkIP(const std::string& id, const std::string& ip) {
    return Await(
               [&](const pb::Report& r) {
                 const pb::VMStatus* v = VMOf(r, id);
                 return v != nullptr && v->network_ip() == ip;
               },
               30s)
        .has_value();
  }
  // A lease on the named network's card.
  std::map<std::string, std::string> NamedLease(const std::string& id, const std::string& want = "") {
    std::vector<std::string> flags;
    if (!want.empty()) flags = {"-r", want};
    return Udhcpc(id, "eth1", flags);
  }
  // Gives `ip` back to the operator's server of network `n` (index into dnsmasq_), from the
  // VM's named card, so that the next lease may be another address.
  void Release(const std::string& id, const std::string& ip, size_t n) {
    auto client = nt::InNetns(guests_.at(id).name(), [] { return agent::dhcp::testutil::Client::Open("eth1"); });
    ASSERT_TRUE(client) << client.error().Text();
    auto msg = agent::dhcp::testutil::ClientMessage(agent::dhcp::MessageType::kRelease,
                                                    *agent::dhcp::ParseMAC(agent::state::NetMAC(id)), 0x7e1e);
    // A release names the address it gives up in ciaddr, not in the requested address option.
    msg.ciaddr = *agent::ipalloc::ParseIPv4(ip);
    msg.SetIPv4Option(agent::dhcp::kOptServerID, *agent::ipalloc::ParseIPv4(ip.substr(0, ip.rfind('.')) + ".1"));
    ASSERT_TRUE((*client)->Send(msg));
    // The whole log is searched, so the wait is meaningful for the first release to a server; the
    // tests here make one each.
    ASSERT_TRUE(nt::WaitUntil([&] { return dnsmasq_.at(n)->Log().find("DHCPRELEASE") != std::string::npos; }, 10s));
  }
  // An address from the leased range that differs from `ip`: .53 gives .57, and .57 gives .58. A
  // reported address that did not change can then not pass for the new one.
  static std::string Other(const std::string& ip, int net) {
    const std::string a = "192.168." + std::to_string(net) + ".57", b = "192.168." + std::to_string(net) + ".58";
    return ip == a ? b : a;
  }
};

TEST_F(NamedNet, EachVMLearnsItsOwnNetworksAddressAndFollowsTheNextACK) {
  ASSERT_NO_FATAL_FAILURE(StartAgent({"--host-network", "a=br-a", "--host-network", "b=br-b"}));
  ASSERT_NO_FATAL_FAILURE(Boot({{kVM1, "a"}, {kVM2, "b"}}));
  // "vml-" is the tap of the named card, "vmt-" that of the card on tarno0.
  EXPECT_THAT(Must({"ip", "-o", "link", "show", "dev", "vml-01234567"}), HasSubstr("master br-a"));
  EXPECT_THAT(Must({"ip", "-o", "link", "show", "dev", "vml-fedcba98"}), HasSubstr("master br-b"));

  auto a = NamedLease(kVM1);
  auto b = NamedLease(kVM2);
  // Only the operator's server answers on its network.
  EXPECT_EQ(a["serverid"], "192.168.10.1");
  EXPECT_EQ(b["serverid"], "192.168.20.1");
  EXPECT_THAT(a["ip"], ::testing::StartsWith("192.168.10."));
  EXPECT_THAT(b["ip"], ::testing::StartsWith("192.168.20."));
  EXPECT_TRUE(AwaitNetworkIP(kVM1, a["ip"])) << agent_->Stderr();
  EXPECT_TRUE(AwaitNetworkIP(kVM2, b["ip"])) << agent_->Stderr();

  const std::string next = Other(a["ip"], 10);
  ASSERT_NO_FATAL_FAILURE(Release(kVM1, a["ip"], 0));
  EXPECT_EQ(NamedLease(kVM1, next)["ip"], next) << dnsmasq_[0]->Log();
  EXPECT_TRUE(AwaitNetworkIP(kVM1, next)) << agent_->Stderr();

  // A DHCP reply a guest sends into its "vml-" port reaches no other port of the bridge; the
  // same datagram from another port does.
  const nt::Netns& g = guests_.at(kVM1);
  // The guest needs an address on this network to send from; .200 lies outside the range dnsmasq
  // leases.
  ASSERT_TRUE(nt::CmdAll({g.Exec({"ip", "addr", "add", "192.168.10.200/24", "dev", "eth1"})}));
  auto listener = nt::InNetns(ops_[0].name(), [] { return nt::Udp::Bind("0.0.0.0", 68); });
  ASSERT_TRUE(listener) << listener.error().Text();
  // Port 67 goes first. If that datagram got through, the listener would read it first and the
  // check below would fail; reading 1067 shows that it was dropped and that the path itself works.
  for (uint16_t sport : {67, 1067}) {
    auto sender = nt::InNetns(g.name(), [&] { return nt::Udp::Bind("192.168.10.200", sport); });
    ASSERT_TRUE(sender) << sender.error().Text();
    ASSERT_TRUE((*sender)->SendTo("192.168.10.255", 68, "from port " + std::to_string(sport)));
  }
  auto got = (*listener)->Recv(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, "from port 1067");
}

TEST_F(NamedNet, ASnooperEndedByItsTapGoingDownWatchesAgainAfterTheNextBoot) {
  ASSERT_NO_FATAL_FAILURE(StartAgent({"--host-network", "a=br-a"}));
  ASSERT_NO_FATAL_FAILURE(Boot({{kVM1, "a"}}));
  const std::string first = NamedLease(kVM1)["ip"];
  ASSERT_FALSE(first.empty()) << dnsmasq_[0]->Log();
  ASSERT_TRUE(AwaitNetworkIP(kVM1, first)) << agent_->Stderr();

  Must({"ip", "link", "set", "vml-01234567", "down"});
  // The hypervisor is killed only after this line, so the address learned later must come from a
  // new watch and not from the old one.
  ASSERT_TRUE(agent_->WaitForLine("address snooper ended; the VM's next boot watches its tap again vm_id=" + kVM1, 20s))
      << agent_->Stderr();
  // The guest dies; the agent boots it again, which raises the tap and watches it again.
  KillFake(Events(kVM1).WaitFor("start", 0ms)->value("pid", 0));
  // Boot 1 is the second boot: with two cards each, this waits for the fourth "nic" event.
  ASSERT_NO_FATAL_FAILURE(AwaitCards(kVM1, 2, 1));
  const std::string next = Other(first, 10);
  ASSERT_NO_FATAL_FAILURE(Release(kVM1, first, 0));
  EXPECT_EQ(NamedLease(kVM1, next)["ip"], next) << dnsmasq_[0]->Log();
  EXPECT_TRUE(AwaitNetworkIP(kVM1, next)) << agent_->Stderr();
}

TEST_F(NamedNet, ARestartWhileVMsRunDuplicatesNothingAndKeepsEveryAddress) {
  const std::vector<std::string> flags = {"--host-network", "a=br-a"};
  ASSERT_NO_FATAL_FAILURE(StartAgent(flags));
  // One VM with just the card on tarno0 and one with both cards, so the restart is tested for
  // either kind.
  ASSERT_NO_FATAL_FAILURE(Boot({{kVM1, ""}, {kVM2, "a"}}));
  const std::string ip1 = Udhcpc(kVM1, "eth0")["ip"], ip2 = Udhcpc(kVM2, "eth0")["ip"];
  ASSERT_FALSE(ip1.empty());
  ASSERT_FALSE(ip2.empty());
  ASSERT_NE(ip1, ip2);
  const std::string named = NamedLease(kVM2)["ip"];
  ASSERT_TRUE(AwaitNetworkIP(kVM2, named)) << agent_->Stderr();

  StopAgent();
  ASSERT_NO_FATAL_FAILURE(StartAgent(flags));
  ASSERT_TRUE(agent_->WaitForLine("agent started", 20s)) << agent_->Stderr();
  // The guests renew the addresses they hold, from the replayed reservations.
  EXPECT_EQ(Udhcpc(kVM1, "eth0", {"-r", ip1})["ip"], ip1) << agent_->Stderr();
  EXPECT_EQ(Udhcpc(kVM2, "eth0", {"-r", ip2})["ip"], ip2) << agent_->Stderr();
  // The network address must be back as well, although the guest has not asked for a new lease on
  // eth1 since the restart.
  EXPECT_TRUE(Await([&](const pb::Report& r) {
    const pb::VMStatus *v1 = VMOf(r, kVM1), *v2 = VMOf(r, kVM2);
    return v1 && v2 && v1->ip() == ip1 && v2->ip() == ip2 && v1->phase() == "ready" && v2->phase() == "ready" &&
           v2->network_ip() == named;
  })) << agent_->Stderr();
  // The snooper watches the named card again without a reboot.
  const std::string next = Other(named, 10);
  ASSERT_NO_FATAL_FAILURE(Release(kVM2, named, 0));
  EXPECT_EQ(NamedLease(kVM2, next)["ip"], next) << dnsmasq_[0]->Log();
  EXPECT_TRUE(AwaitNetworkIP(kVM2, next)) << agent_->Stderr();
  // Nothing was booted twice, and nothing on the host doubled.
  EXPECT_EQ(Events(kVM1).Count("start"), 1);
  // The log covers the time before and after the restart, so a count of 1 means the running
  // hypervisor was taken over, not replaced.
  EXPECT_EQ(Events(kVM2).Count("start"), 1);
  const std::string addrs = Must({"ip", "-o", "-4", "addr", "show", "dev", "tarno0"});
  EXPECT_EQ(Count(addrs, " inet "), 1u) << addrs;
  const std::string nat = Must({"nft", "list", "chain", "ip", "tarno", "postrouting"});
  EXPECT_EQ(Count(nat, "masquerade"), 1u) << nat;
  const std::string filter = Must({"nft", "list", "chain", "bridge", "tarno", "prerouting"});
  EXPECT_EQ(Count(filter, "drop"), 1u) << filter;
}

}  // namespace
}  // namespace tarno::e2e
