// Peers that vanish without a word: a client in a namespace of its own behind a veth pair,
// whose packets nftables then drops on the host. Keep-alive (shortened here) must find the
// dead client and give its connection slot back; a guest that never answers a dial must be
// given up after the dial limit (shortened here) and counted as dropped.
#include <gtest/gtest.h>

#include <sstream>

#include "internal/agent/exposeproxy/exposeproxy.h"
#include "internal/agent/exposeproxy/exposeproxy_testutil.h"
#include "test/netns/netns_testutil.h"

namespace tarno::agent::exposeproxy {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
namespace nt = tarno::testutil;

constexpr char kHostAddr[] = "10.203.0.1";
constexpr char kClientAddr[] = "10.203.0.2";
constexpr uint16_t kPort = 30000;

class VanishingPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = nt::Netns::Make("cl");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = std::make_unique<nt::Netns>(std::move(*ns));
    ASSERT_TRUE(nt::Veth("xc0", "eth0", *ns_));
    ASSERT_TRUE(nt::CmdAll({{"ip", "addr", "add", std::string(kHostAddr) + "/24", "dev", "xc0"},
                            ns_->Exec({"ip", "addr", "add", std::string(kClientAddr) + "/24", "dev", "eth0"})}));
    guest_ = Echo::Start({"--tcp", "127.0.0.1:0"});
    book_.Set("vm1", "127.0.0.1");
  }

  void TearDown() override {
    mgr_.reset();
    [[maybe_unused]] auto a = nt::Cmd({"nft", "delete", "table", "ip", "tarno_vanish"});
    [[maybe_unused]] auto b = nt::Cmd({"ip", "link", "del", "xc0"});
  }

  Manager& Make(Options o) {
    o.logger = &log_.logger();
    mgr_ = std::make_unique<Manager>(book_.Lookup(), o);
    return *mgr_;
  }

  // From now on the host drops every packet from the client's address.
  static void DropClient() {
    ASSERT_TRUE(nt::CmdAll({
        {"nft", "add", "table", "ip", "tarno_vanish"},
        {"nft", "add", "chain", "ip", "tarno_vanish", "in", "{ type filter hook input priority 0; }"},
        {"nft", "add", "rule", "ip", "tarno_vanish", "in", "ip", "saddr", kClientAddr, "drop"},
    }));
  }

  // The established sockets of this namespace, one `ss` line each.
  static std::vector<std::string> Established() {
    auto out = nt::Cmd({"ss", "-tnoH", "state", "established"});
    std::vector<std::string> lines;
    if (!out) return lines;
    std::istringstream in(*out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::unique_ptr<nt::Netns> ns_;
  LogCapture log_;
  AddrBook book_;
  std::unique_ptr<Echo> guest_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(VanishingPeer, AClientWhosePacketsAreDroppedLosesItsSlot) {
  Options o;
  o.max_conns = 1;
  o.keepalive_idle = 1s;
  o.keepalive_interval = 1s;
  o.keepalive_count = 2;
  auto& m = Make(o);
  const auto spec = Spec("e", "vm1", guest_->Port("tcp"), kPort, "tcp");
  ASSERT_EQ(m.Converge({spec})[0].state(), "active");

  auto client = nt::InNetns(ns_->name(), [] { return DialTCP(kHostAddr, kPort); });
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_EQ(RoundTrip(client->get(), "hello"), "hello");

  // Both of the proxy's sockets probe: the client's and the guest's.
  // The listener is dual-stack: its IPv4 peers show as IPv4-mapped IPv6 addresses.
  const std::string client_side = std::string(kHostAddr) + "]:" + std::to_string(kPort);
  const std::string guest_peer = "127.0.0.1:" + std::to_string(guest_->Port("tcp"));
  int probing = 0;
  for (const auto& line : Established()) {
    std::istringstream f(line);
    std::string recvq, sendq, local, peer;
    f >> recvq >> sendq >> local >> peer;
    if (local.ends_with(client_side) || peer == guest_peer) {
      EXPECT_NE(line.find("timer:(keepalive"), std::string::npos) << line;
      ++probing;
    }
  }
  EXPECT_EQ(probing, 2) << [] {
    std::string all;
    for (const auto& l : Established()) all += l + "\n";
    return all;
  }();

  // The one slot is taken.
  auto refused = DialTCP("127.0.0.1", kPort);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(AwaitEnd(refused->get(), 10s));

  DropClient();
  ASSERT_TRUE(log_.WaitCount("exposure connection closed", 1, 30s)) << log_.All();
  EXPECT_TRUE(guest_->WaitEvents("closed", 1, 10s));
  const auto st = m.Converge({spec})[0];
  EXPECT_EQ(st.sessions().active(), 0);
  EXPECT_EQ(st.sessions().refused(), 1);
  EXPECT_EQ(st.sessions().dropped(), 0);

  auto next = DialTCP("127.0.0.1", kPort);
  ASSERT_TRUE(next);
  EXPECT_EQ(RoundTrip(next->get(), "my turn"), "my turn");
}

TEST_F(VanishingPeer, AGuestThatNeverAnswersTheDialIsGivenUpAndCountedAsDropped) {
  Options o;
  o.dial_timeout = 1s;
  auto& m = Make(o);
  // The "guest" is the client namespace, whose answers (a reset: nothing listens) the host
  // drops: the dial neither succeeds nor fails.
  book_.Set("vm-silent", kClientAddr);
  const auto spec = Spec("e", "vm-silent", 9, kPort, "tcp");
  ASSERT_EQ(m.Converge({spec})[0].state(), "active");
  DropClient();

  const auto start = std::chrono::steady_clock::now();
  auto c = DialTCP("127.0.0.1", kPort);
  ASSERT_TRUE(c);
  EXPECT_TRUE(AwaitEnd(c->get(), 20s));
  ASSERT_TRUE(log_.WaitCount("exposure connection closed", 1, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  const auto st = m.Converge({spec})[0];
  EXPECT_EQ(st.sessions().dropped(), 1);
  EXPECT_EQ(st.sessions().active(), 0);
}

}  // namespace
}  // namespace tarno::agent::exposeproxy
