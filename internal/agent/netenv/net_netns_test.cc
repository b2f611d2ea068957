// Net against the real ip, sysctl and nft in a namespace of its own: the bridge and NAT rule
// as a restarted agent leaves them, the masquerade seen from outside and from a neighbour,
// the uplink check, taps, the DHCP server answering a real client, and a named network with
// an operator's dnsmasq whose leases the snooper learns, also after its tap went down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/agent/dhcp/client_testutil.h"
#include "internal/agent/dhcp/frame_testutil.h"
#include "internal/agent/netenv/net.h"
#include "internal/agent/permanent/permanent.h"
#include "internal/agent/state/state.h"
#include "internal/base/log.h"
#include "internal/base/log_testutil.h"
#include "test/e2e/process.h"
#include "test/netns/netns_testutil.h"

namespace tarno::agent::netenv {
namespace {

using namespace std::chrono_literals;
namespace nt = tarno::testutil;
namespace dt = dhcp::testutil;

const std::string kVM = "0123456789abcdef0123456789abcdef";

std::string Output(const std::vector<std::string>& argv) {
  auto r = nt::Cmd(argv);
  EXPECT_TRUE(r) << r.error().Text();
  return r.value_or("");
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The guest end of a tap: the descriptor the hypervisor would hold. Holding it gives the tap
// its carrier; frames written here enter the host from the tap.
class TapEnd {
 public:
  static base::Result<std::unique_ptr<TapEnd>> Open(const std::string& tap) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::ErrnoError("open /dev/net/tun", errno));
    auto t = std::unique_ptr<TapEnd>(new TapEnd(fd));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, tap.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return base::Fail(base::ErrnoError("TUNSETIFF", errno));
    return t;
  }
  ~TapEnd() { ::close(fd_); }
  base::Status Write(const std::vector<uint8_t>& frame) {
    if (::write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      return base::Fail(base::ErrnoError("write tap", errno));
    }
    return {};
  }
  // The next DHCP server message of type `type` for transaction `xid` that reaches the guest.
  std::optional<dhcp::Message> Await(dhcp::MessageType type, uint32_t xid, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::vector<uint8_t> f(4096);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd_, f.data(), f.size());
      if (n < 42 || f[12] != 0x08 || f[13] != 0 || f[23] != 17) continue;
      const size_t udp = 14 + 4 * (f[14] & 0x0f);
      if (static_cast<size_t>(n) < udp + 8 || ((f[udp] << 8) | f[udp + 1]) != 67) continue;
      auto m = dhcp::Decode(std::span<const uint8_t>(f.data() + udp + 8, static_cast<size_t>(n) - udp - 8));
      if (m && m->xid == xid && m->Type() == type) return *m;
    }
  }

 private:
  explicit TapEnd(int fd) : fd_(fd) {}
  int fd_;
};

// A client's message that asks for broadcast answers, as a guest without an address does.
dhcp::Message Broadcasting(dhcp::MessageType type, const dhcp::HardwareAddr& mac, uint32_t xid) {
  dhcp::Message m = dt::ClientMessage(type, mac, xid);
  m.flags = 0x8000;
  return m;
}

class NetNetns : public ::testing::Test {
 protected:
  std::unique_ptr<Net> MakeNet(std::map<std::string, std::string> networks = {}) {
    auto net = Net::New(exec::HostRunner(), "10.77.1.0/24", std::move(networks));
    EXPECT_TRUE(net) << net.error().Text();
    return net ? std::move(*net) : nullptr;
  }

  // A guest namespace whose "eth0" is a port of `bridge` through the veth `outer`.
  nt::Netns Guest(const std::string& suffix, const std::string& outer, const std::string& bridge,
                  const std::string& mac = "") {
    auto ns = nt::Netns::Make(suffix);
    EXPECT_TRUE(ns) << ns.error().Text();
    EXPECT_TRUE(nt::Veth(outer, "eth0", *ns));
    Output({"ip", "link", "set", outer, "master", bridge});
    if (!mac.empty()) Output(ns->Exec({"ip", "link", "set", "eth0", "address", mac}));
    return std::move(*ns);
  }

  base::Context ctx_ = base::Context::Background().WithCancel();
};

TEST_F(NetNetns, StartsTwiceLeavingOneAddressOneRuleAndForwarding) {
  for (int start = 0; start < 2; ++start) {  // two agent starts, each with its own Net
    auto net = MakeNet({{"lan", "tarno0"}});
    auto st = net->EnsureBridge(ctx_);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(net->EnsureBridge(ctx_));
  }
  const std::string addrs = Output({"ip", "-o", "-4", "addr", "show", "dev", "tarno0"});
  EXPECT_EQ(Count(addrs, " inet "), 1u) << addrs;
  EXPECT_EQ(Count(addrs, " inet 10.77.1.1/24 "), 1u) << addrs;
  const std::string nat = Output({"nft", "list", "chain", "ip", "tarno", "postrouting"});
  EXPECT_EQ(Count(nat, "masquerade"), 1u) << nat;
  EXPECT_EQ(Count(nat, "ip saddr 10.77.1.0/24 ip daddr != 10.77.1.0/24 masquerade"), 1u) << nat;
  const std::string filter = Output({"nft", "list", "chain", "bridge", "tarno", "prerouting"});
  EXPECT_EQ(Count(filter, "drop"), 1u) << filter;
  EXPECT_EQ(Count(filter, "iifname \"vml-*\" udp sport 67 drop"), 1u) << filter;
  std::string forward;
  std::ifstream("/proc/sys/net/ipv4/ip_forward") >> forward;
  EXPECT_EQ(forward, "1");
}

TEST_F(NetNetns, MasqueradesWhatLeavesTheGuestNetworkOnly) {
  auto net = MakeNet();
  ASSERT_TRUE(net->EnsureBridge(ctx_));
  // With bridged IPv4 passing the ip hooks, a rule on the source alone would show the
  // neighbour the gateway's address.
  std::string bridged;
  std::ifstream("/proc/sys/net/bridge/bridge-nf-call-iptables") >> bridged;
  EXPECT_EQ(bridged, "1") << "br_netfilter is off here, so the neighbour check proves less";
  nt::Netns a = Guest("ga", "ga0", "tarno0");
  nt::Netns b = Guest("gb", "gb0", "tarno0");
  auto outside = nt::Netns::Make("outside");
  ASSERT_TRUE(outside) << outside.error().Text();
  ASSERT_TRUE(nt::Veth("up0", "eth0", *outside));
  ASSERT_TRUE(nt::CmdAll({
      a.Exec({"ip", "addr", "add", "10.77.1.2/24", "dev", "eth0"}),
      a.Exec({"ip", "route", "add", "default", "via", "10.77.1.1"}),
      b.Exec({"ip", "addr", "add", "10.77.1.3/24", "dev", "eth0"}),
      {"ip", "addr", "add", "192.0.2.1/24", "dev", "up0"},
      outside->Exec({"ip", "addr", "add", "192.0.2.2/24", "dev", "eth0"}),
  }));
  auto far = nt::InNetns(outside->name(), [] { return nt::Udp::Bind("192.0.2.2", 9000); });
  ASSERT_TRUE(far) << far.error().Text();
  auto near = nt::InNetns(b.name(), [] { return nt::Udp::Bind("10.77.1.3", 9000); });
  ASSERT_TRUE(near) << near.error().Text();
  auto guest = nt::InNetns(a.name(), [] { return nt::Udp::Bind("10.77.1.2", 0); });
  ASSERT_TRUE(guest) << guest.error().Text();

  ASSERT_TRUE((*guest)->SendTo("192.0.2.2", 9000, "out"));
  auto got_far = (*far)->Recv(10s);
  ASSERT_TRUE(got_far);
  EXPECT_EQ(*got_far, std::make_pair(std::string("192.0.2.1"), std::string("out")));

  ASSERT_TRUE((*guest)->SendTo("10.77.1.3", 9000, "next door"));
  auto got_near = (*near)->Recv(10s);
  ASSERT_TRUE(got_near);
  EXPECT_EQ(*got_near, std::make_pair(std::string("10.77.1.2"), std::string("next door")));
}

TEST_F(NetNetns, UplinkCollisionLooksAtTheHostsOwnAddresses) {
  auto net = MakeNet();
  ASSERT_TRUE(net->EnsureBridge(ctx_));  // the gateway on tarno0 is no collision
  ASSERT_TRUE(nt::CmdAll({{"ip", "link", "add", "vc0", "type", "veth", "peer", "name", "vc1"},
                          {"ip", "addr", "add", "10.77.0.1/16", "dev", "vc0"}}));
  EXPECT_TRUE(net->CheckUplinkCollision());
  ASSERT_TRUE(nt::CmdAll({{"ip", "addr", "flush", "dev", "vc0"}, {"ip", "addr", "add", "10.77.1.5/16", "dev", "vc0"}}));
  auto st = net->CheckUplinkCollision();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "guest subnet 10.77.1.0/24 already contains 10.77.1.5, configured on vc0: putting the bridge there "
            "would make this host's own address a local one, and it would stop answering anything that dials it "
            "— give this host a subnet it is not already on (--bridge-cidr)");
  Output({"ip", "link", "del", "vc0"});
}

TEST_F(NetNetns, TapsComeAndGoAndAForeignLinkIsPermanent) {
  auto net = MakeNet();
  ASSERT_TRUE(net->EnsureBridge(ctx_));
  for (int boot = 0; boot < 2; ++boot) {  // a second boot reuses the tap
    auto st = net->CreateTap(ctx_, kVM, "10.77.1.9", "");
    ASSERT_TRUE(st) << st.error().Text();
  }
  EXPECT_TRUE(SysfsIsTap("vmt-01234567"));
  const std::string link = Output({"ip", "-o", "link", "show", "dev", "vmt-01234567"});
  EXPECT_NE(link.find("master tarno0"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_EQ(net->Address(kVM), "10.77.1.9");
  ASSERT_TRUE(net->DeleteTap(ctx_, kVM));
  EXPECT_FALSE(nt::Cmd({"ip", "link", "show", "dev", "vmt-01234567"}));
  EXPECT_TRUE(net->DeleteTap(ctx_, kVM));  // both gone: no failure

  ASSERT_TRUE(nt::Cmd({"ip", "link", "add", "vmt-01234567", "type", "veth", "peer", "name", "vmp-0"}));
  auto st = net->CreateTap(ctx_, kVM, "10.77.1.9", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "link vmt-01234567 exists but is not a TAP device — name collision or stale interface; remove it or "
            "rename the VM");
  EXPECT_TRUE(permanent::IsPermanent(st.error()));
  Output({"ip", "link", "del", "vmt-01234567"});
}

TEST_F(NetNetns, AGuestOnTheBridgeGetsTheAddressReservedForIt) {
  auto net = MakeNet();
  ASSERT_TRUE(net->EnsureBridge(ctx_));
  auto ip = net->ReserveIP(kVM);
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(*ip, "10.77.1.2");
  ASSERT_TRUE(net->StartDHCP(ctx_));
  nt::Netns g = Guest("g", "g0", "tarno0", state::MAC(kVM));
  const std::string script = "/tmp/" + g.name() + "-script", got = script + "-out";
  std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = bound ] && echo \"$ip $router\" > " << got << "\nexit 0\n";
  ::chmod(script.c_str(), 0700);
  e2e::Process udhcpc(g.Exec({"udhcpc", "-i", "eth0", "-f", "-q", "-n", "-t", "5", "-T", "1", "-s", script}));
  ASSERT_EQ(udhcpc.Wait(30s), 0) << udhcpc.Stderr();
  std::string bound, router;
  std::ifstream(got) >> bound >> router;
  EXPECT_EQ(bound, "10.77.1.2");
  EXPECT_EQ(router, "10.77.1.1");
  std::filesystem::remove(script);
  std::filesystem::remove(got);
}

// An operator's bridge "br-op" with dnsmasq behind it, and a VM on it through Net.
class NamedNetns : public NetNetns {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nt::CmdAll({{"ip", "link", "add", "br-op", "type", "bridge"}, {"ip", "link", "set", "br-op", "up"}}));
    auto op = nt::Netns::Make("op");
    ASSERT_TRUE(op) << op.error().Text();
    op_.emplace(std::move(*op));
    ASSERT_TRUE(nt::Veth("op0", "eth0", *op_));
    ASSERT_TRUE(nt::CmdAll({{"ip", "link", "set", "op0", "master", "br-op"},
                            op_->Exec({"ip", "addr", "add", "192.168.77.1/24", "dev", "eth0"})}));
    auto d = nt::Dnsmasq::Start(*op_, "eth0", "192.168.77.50", "192.168.77.60");
    ASSERT_TRUE(d) << d.error().Text();
    dnsmasq_ = std::move(*d);
    net_ = MakeNet({{"lan", "br-op"}});
    ASSERT_TRUE(net_->VerifyNetworks());
    auto st = net_->EnsureBridge(ctx_);
    ASSERT_TRUE(st) << st.error().Text();
    st = net_->CreateTap(ctx_, kVM, "10.77.1.2", "lan");
    ASSERT_TRUE(st) << st.error().Text();
    auto tap = TapEnd::Open("vml-01234567");
    ASSERT_TRUE(tap) << tap.error().Text();
    tap_ = std::move(*tap);
    mac_ = *dhcp::ParseMAC(state::NetMAC(kVM));
    ASSERT_TRUE(nt::WaitUntil([] { return PortForwards("vml-01234567"); }, 10s));
  }

  // The carrier that the open descriptor gives reaches the bridge a little later; frames
  // written before the port forwards are dropped.
  static bool PortForwards(const std::string& port) {
    std::string state;
    std::ifstream("/sys/class/net/" + port + "/brport/state") >> state;
    return state == "3";
  }

  void TearDown() override {
    tap_.reset();
    if (net_) {
      [[maybe_unused]] auto st = net_->DeleteTap(ctx_, kVM);
    }
    net_.reset();
    dnsmasq_.reset();
    for (const char* link : {"br-op", "tarno0"}) {
      [[maybe_unused]] auto gone = nt::Cmd({"ip", "link", "del", link});
    }
  }

  // A DISCOVER and REQUEST through the tap, as the guest would send them; the ACKed address.
  std::string Lease(uint32_t xid, std::optional<dhcp::IPv4> want = std::nullopt) {
    dhcp::Message discover = Broadcasting(dhcp::MessageType::kDiscover, mac_, xid);
    if (want) discover.SetIPv4Option(dhcp::kOptRequestedIP, *want);
    EXPECT_TRUE(tap_->Write(dt::ClientFrame(discover)));
    auto offer = tap_->Await(dhcp::MessageType::kOffer, xid, 20s);
    if (!offer) {
      ADD_FAILURE() << "no offer; dnsmasq said:\n" << dnsmasq_->Log();
      return "";
    }
    // Only the operator's server answers on its network; ours serves tarno0 alone.
    EXPECT_EQ(offer->IPv4Option(dhcp::kOptServerID), (dhcp::IPv4{192, 168, 77, 1}));
    dhcp::Message request = Broadcasting(dhcp::MessageType::kRequest, mac_, xid);
    request.SetIPv4Option(dhcp::kOptRequestedIP, offer->yiaddr);
    request.SetIPv4Option(dhcp::kOptServerID, *offer->IPv4Option(dhcp::kOptServerID));
    EXPECT_TRUE(tap_->Write(dt::ClientFrame(request)));
    auto ack = tap_->Await(dhcp::MessageType::kAck, xid, 20s);
    if (!ack) {
      ADD_FAILURE() << "no ack; dnsmasq said:\n" << dnsmasq_->Log();
      return "";
    }
    return ipalloc::Format(ack->yiaddr);
  }

  std::optional<nt::Netns> op_;
  std::unique_ptr<nt::Dnsmasq> dnsmasq_;
  std::unique_ptr<Net> net_;
  std::unique_ptr<TapEnd> tap_;
  dhcp::HardwareAddr mac_;
};

TEST_F(NamedNetns, TheSnooperLearnsTheLeaseAndIsStartedAgainAfterItsTapWentDown) {
  base::testutil::DefaultLogCapture logs;
  const std::string first = Lease(1);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(nt::WaitUntil([&] { return net_->NetworkAddress(kVM) == first; }, 10s));

  // The tap goes down: the snooper's read fails and it ends on its own.
  Output({"ip", "link", "set", "vml-01234567", "down"});
  ASSERT_TRUE(logs.WaitFor("address snooper ended; the VM's next boot watches its tap again vm_id=" + kVM, 10s));
  EXPECT_EQ(net_->NetworkAddress(kVM), first);  // the last learned address stays

  // The VM's next boot raises the tap and watches it again: a new lease is learned.
  auto st = net_->CreateTap(ctx_, kVM, "10.77.1.2", "lan");
  ASSERT_TRUE(st) << st.error().Text();
  const dhcp::IPv4 other = *ipalloc::ParseIPv4(first) == dhcp::IPv4{192, 168, 77, 55} ? dhcp::IPv4{192, 168, 77, 56}
                                                                                    : dhcp::IPv4{192, 168, 77, 55};
  dhcp::Message release = Broadcasting(dhcp::MessageType::kRelease, mac_, 2);
  release.ciaddr = *ipalloc::ParseIPv4(first);
  release.SetIPv4Option(dhcp::kOptServerID, {192, 168, 77, 1});
  ASSERT_TRUE(tap_->Write(dt::ClientFrame(release)));
  ASSERT_TRUE(nt::WaitUntil([&] { return dnsmasq_->Log().find("DHCPRELEASE") != std::string::npos; }, 10s));
  const std::string second = Lease(3, other);
  ASSERT_EQ(second, ipalloc::Format(other)) << dnsmasq_->Log();
  EXPECT_TRUE(nt::WaitUntil([&] { return net_->NetworkAddress(kVM) == second; }, 10s))
      << net_->NetworkAddress(kVM);
}

TEST_F(NamedNetns, AGuestsDHCPReplyIntoItsPortReachesNoOtherPort) {
  auto listener = nt::InNetns(op_->name(), [] { return nt::Udp::Bind("0.0.0.0", 68); });
  ASSERT_TRUE(listener) << listener.error().Text();
  // A reply the guest sends as if it were a DHCP server, then the same from another port:
  // only the second gets through the bridge.
  dhcp::Message offer = dt::Reply(dhcp::MessageType::kOffer, {0x02, 0, 0, 0, 0, 9}, {192, 168, 77, 99});
  dt::UDPFrameSpec spec;
  spec.src_mac = mac_;
  spec.src_ip = {192, 168, 77, 200};
  spec.sport = 67;
  spec.dport = 68;
  ASSERT_TRUE(tap_->Write(dt::UDPFrame(spec, dhcp::Encode(offer))));
  spec.sport = 1067;
  offer.xid = 8;
  ASSERT_TRUE(tap_->Write(dt::UDPFrame(spec, dhcp::Encode(offer))));
  auto got = (*listener)->Recv(10s);
  ASSERT_TRUE(got);
  auto m = dhcp::Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got->second.data()), got->second.size()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->xid, 8u);
}

TEST_F(NamedNetns, AMissingBridgeStopsTheStart) {
  auto net = MakeNet({{"lan", "br-op"}, {"dmz", "br-dmz"}});
  auto st = net->VerifyNetworks();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "--host-network dmz=br-dmz: br-dmz is not an existing bridge on this host; declare it in the host's own "
            "network config first (tarno attaches to bridges, it does not create them)");
  // A link that is no bridge does not pass either.
  auto tap_named = MakeNet({{"lan", "vml-01234567"}});
  EXPECT_FALSE(tap_named->VerifyNetworks());
}

}  // namespace
}  // namespace tarno::agent::netenv
