// The DHCP server on a real bridge, answering guests in namespaces of their own: a real
// udhcpc, and hand-made clients for what udhcpc cannot be made to do.
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/agent/dhcp/client_testutil.h"
#include "internal/agent/dhcp/server.h"
#include "internal/base/log.h"
#include "internal/base/log_testutil.h"
#include "test/e2e/process.h"
#include "test/netns/netns_testutil.h"

namespace tarno::agent::dhcp {
namespace {

using namespace std::chrono_literals;
namespace nt = tarno::testutil;
namespace dt = dhcp::testutil;

// The two addresses differ only in the last byte, 0x2c against 0x2d, so a lookup that compared
// less than the whole address would answer both.
const HardwareAddr kReserved = {0x52, 0x54, 0x00, 0x0a, 0x1b, 0x2c};
const HardwareAddr kUnreserved = {0x52, 0x54, 0x00, 0x0a, 0x1b, 0x2d};
const IPv4 kBroadcast = {255, 255, 255, 255};

// Stops at the first command that fails. A fatal assertion only returns from this function, so
// callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void MustRun(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& argv : commands) {
    auto r = nt::Cmd(argv);
    ASSERT_TRUE(r) << r.error().Text();
  }
}

// The bridge "tarno0" with 10.77.1.1/24 in the run's namespace, a guest namespace whose
// "eth0" is a port of it carrying the reserved MAC, and the server serving the bridge.
class ServerNetns : public ::testing::Test {
 protected:
  // The order matters: the bridge must exist before g0 can become its port and before the server
  // can start on it.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MustRun({
        {"ip", "link", "add", "tarno0", "type", "bridge"},
        {"ip", "addr", "add", "10.77.1.1/24", "dev", "tarno0"},
        {"ip", "link", "set", "tarno0", "up"},
    }));
    auto g = nt::Netns::Make("guest");
    ASSERT_TRUE(g) << g.error().Text();
    guest_.emplace(std::move(*g));
    auto veth = nt::Veth("g0", "eth0", *guest_);
    ASSERT_TRUE(veth) << veth.error().Text();
    // g0 stays in the run's namespace and is set there, while eth0 is visible only inside the
    // guest, hence the Exec wrapper around its command.
    ASSERT_NO_FATAL_FAILURE(MustRun({
        {"ip", "link", "set", "g0", "master", "tarno0"},
        guest_->Exec({"ip", "link", "set", "eth0", "address", Key(kReserved)}),
    }));
    server_ = std::make_unique<Server>("tarno0", "10.77.1.0/24", IPv4{10, 77, 1, 1}, IPv4{255, 255, 255, 0},
                                       std::vector<IPv4>{{1, 1, 1, 1}, {9, 9, 9, 9}}, 12h);
    // Reserved before Start, so even the first request finds the entry.
    server_->SetReservation(kReserved, {10, 77, 1, 7});
    auto st = server_->Start(ctx_);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Also runs after a SetUp that failed half way: server_ may then be null and the bridge absent,
  // so the reset is harmless and the result of the deletion is ignored. The server goes first
  // because it is serving the bridge.
  void TearDown() override {
    server_.reset();
    [[maybe_unused]] auto gone = nt::Cmd({"ip", "link", "del", "tarno0"});
  }

  // A socket belongs to the network namespace it was created in, so only the opening has to happen
  // inside the guest. Tests then use the client from their own thread.
  base::Result<std::unique_ptr<dt::Client>> GuestClient() {
    return nt::InNetns(guest_->name(), [] { return dt::Client::Open("eth0"); });
  }

  // Start receives this context in SetUp, which lets a test end the server by cancelling it.
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::optional<nt::Netns> guest_;
  std::unique_ptr<Server> server_;
};

// Key=value lines of a file.
std::map<std::string, std::string> ReadVars(const std::string& path) {
  std::map<std::string, std::string> vars;
  // A file that cannot be opened gives an empty map, so a missing value shows up in the caller as
  // an empty string and a failed comparison.
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=' only, so a value may contain more of them. Lines without one are
    // skipped.
    if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

TEST_F(ServerNetns, AnswersARealClientWithEverythingItNeeds) {
  const std::string dir = std::filesystem::temp_directory_path() / (nt::RunName() + "-udhcpc");
  std::filesystem::create_directories(dir);
  const std::string script = dir + "/script", got = dir + "/bound";
  // udhcpc hands what it received to its script in the environment.
  std::ofstream(script) << "#!/bin/sh\n"
                           "[ \"$1\" = bound ] || exit 0\n"
                           "printf 'ip=%s\\nsubnet=%s\\nrouter=%s\\ndns=%s\\nlease=%s\\nserverid=%s\\n' "
                           "\"$ip\" \"$subnet\" \"$router\" \"$dns\" \"$lease\" \"$serverid\" > " +
                               got + ".tmp && mv " + got + ".tmp " + got + "\n";
  ::chmod(script.c_str(), 0700);
  // -f stays in the foreground and -q quits once a lease is bound, so the process can be waited
  // for. -n with -t 5 and -T 1 gives up after five tries a second apart, well inside the 30
  // seconds allowed below. The script moves its finished output into place, so the file read
  // afterwards is complete.
  e2e::Process udhcpc(guest_->Exec({"udhcpc", "-i", "eth0", "-f", "-q", "-n", "-t", "5", "-T", "1", "-s", script}));
  ASSERT_EQ(udhcpc.Wait(30s), 0) << udhcpc.Stderr();
  auto vars = ReadVars(got);
  EXPECT_EQ(vars["ip"], "10.77.1.7");
  EXPECT_EQ(vars["subnet"], "255.255.255.0");
  EXPECT_EQ(vars["router"], "10.77.1.1");
  EXPECT_EQ(vars["dns"], "1.1.1.1 9.9.9.9");
  // The server was built with 12h, and 12 * 3600 = 43200 seconds.
  EXPECT_EQ(vars["lease"], "43200");
  EXPECT_EQ(vars["serverid"], "10.77.1.1");
  std::filesystem::remove_all(dir);
}

TEST_F(ServerNetns, AnUnreservedMACGetsNothing) {
  auto client = GuestClient();
  ASSERT_TRUE(client) << client.error().Text();
  // Requests are answered in the order they arrive, so had the first been answered, its
  // answer would come first.
  ASSERT_TRUE((*client)->Send(dt::ClientMessage(MessageType::kDiscover, kUnreserved, 1)));
  ASSERT_TRUE((*client)->Send(dt::ClientMessage(MessageType::kRequest, kUnreserved, 2)));
  ASSERT_TRUE((*client)->Send(dt::ClientMessage(MessageType::kDiscover, kReserved, 3)));
  auto r = (*client)->Receive(10s);
  ASSERT_TRUE(r);
  // The transaction ID tells which request was answered: 3 as the first answer means 1 and 2 were
  // passed over.
  EXPECT_EQ(r->msg.xid, 3u);
  EXPECT_EQ(r->msg.Type(), MessageType::kOffer);
  EXPECT_EQ(r->msg.yiaddr, (IPv4{10, 77, 1, 7}));
}

TEST_F(ServerNetns, ARequestForAnotherAddressIsAckedWithTheReservedOne) {
  auto client = GuestClient();
  ASSERT_TRUE(client) << client.error().Text();
  Message req = dt::ClientMessage(MessageType::kRequest, kReserved, 0x5eed);
  // Neither the requested address nor the named server matches this setup. The reply must still
  // carry .7 as the address and .1 as the server.
  req.SetIPv4Option(kOptRequestedIP, {10, 77, 1, 200});
  req.SetIPv4Option(kOptServerID, {10, 77, 1, 254});
  // The client identifier is hardware type 1, Ethernet, followed by the MAC. The reply has to
  // return it unchanged.
  req.options[kOptClientID] = {1, 0x52, 0x54, 0x00, 0x0a, 0x1b, 0x2c};
  ASSERT_TRUE((*client)->Send(req));
  auto r = (*client)->Receive(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg.xid, 0x5eedu);
  EXPECT_EQ(r->msg.Type(), MessageType::kAck);
  EXPECT_EQ(r->msg.yiaddr, (IPv4{10, 77, 1, 7}));
  EXPECT_EQ(r->msg.IPv4Option(kOptServerID), (IPv4{10, 77, 1, 1}));
  EXPECT_EQ(r->msg.options[kOptClientID], req.options[kOptClientID]);
  // A client without an address hears a broadcast from the server's port.
  EXPECT_EQ(r->sent_to, kBroadcast);
  EXPECT_EQ(r->from, (IPv4{10, 77, 1, 1}));
  EXPECT_EQ(r->from_port, 67);
}

TEST_F(ServerNetns, ARenewingClientIsAnsweredAtItsOwnAddress) {
  // A renewing client already holds its address, so eth0 gets the one the request will name in
  // ciaddr.
  ASSERT_NO_FATAL_FAILURE(MustRun({guest_->Exec({"ip", "addr", "add", "10.77.1.7/24", "dev", "eth0"})}));
  auto client = GuestClient();
  ASSERT_TRUE(client) << client.error().Text();
  Message req = dt::ClientMessage(MessageType::kRequest, kReserved, 77);
  // ciaddr is what sets this request apart from the previous test's: with it filled in, the answer
  // is expected at that address and not at the broadcast one.
  req.ciaddr = {10, 77, 1, 7};
  ASSERT_TRUE((*client)->Send(req, {10, 77, 1, 1}));
  auto r = (*client)->Receive(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg.Type(), MessageType::kAck);
  EXPECT_EQ(r->sent_to, (IPv4{10, 77, 1, 7}));
  // Garbage on the way changes nothing for the next client.
  const std::vector<uint8_t> junk(100, 0xab);
  ASSERT_TRUE((*client)->SendRaw(junk, {10, 77, 1, 1}));
  ASSERT_TRUE((*client)->Send(req, {10, 77, 1, 1}));
  EXPECT_TRUE((*client)->Receive(10s));
}

TEST_F(ServerNetns, StopsWhenItsContextEnds) {
  // The capture has to be in place before the cancel, or the line could be logged before anything
  // listens for it.
  base::testutil::DefaultLogCapture logs;
  ctx_.Cancel();
  EXPECT_TRUE(logs.WaitFor("INFO dhcp server stopped err=\"socket closed\"", 10s));
}

TEST(ServerStart, NamesTheStepThatFailed) {
  // No fixture and no such interface here, so the failure comes from Start and not from the
  // constructor. The error must name both the step and the interface.
  Server s("nosuch0", "10.77.1.0/24", IPv4{10, 77, 1, 1}, IPv4{255, 255, 255, 0}, {}, 12h);
  auto st = s.Start(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cannot bind to interface nosuch0: No such device");
}

}  // namespace
}  // namespace tarno::agent::dhcp
