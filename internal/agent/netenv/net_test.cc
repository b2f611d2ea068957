/*
 * Drives the agent's network setup against scripted command answers, a fake sysfs view and fake
 * DHCP snoopers, and compares the exact command lines, error texts and log lines that result. A
 * Fixture holds those fakes and builds a Net whose collaborators read them; a test scripts its
 * answers, calls Net, then looks at the commands run and at the shared SnoopLog. Net keeps
 * references into the Fixture, so the Fixture is declared first and outlives it. Tests play the
 * part of a snooper by calling the found and ended callbacks that Net handed to the fake listen.
 * The Sysfs and HostIfaces tests at the end use real files and the real host instead.
 */
#include "internal/agent/netenv/net.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/dhcp/message.h"
#include "internal/agent/netenv/runner_testutil.h"
#include "internal/agent/permanent/permanent.h"
#include "internal/agent/state/state.h"
#include "internal/base/log.h"
#include "internal/base/log_testutil.h"

namespace tarno::agent::netenv {
namespace {

// The two IDs differ in their first eight characters, the part that goes into tap names, so their
// links never share a name.
const std::string kVM = "0123456789abcdef0123456789abcdef";
const std::string kVM2 = "fedcba9876543210fedcba9876543210";
// Both link names must stay in step with kVM: a prefix plus its first eight characters, 01234567.
const std::string kTap = "vmt-01234567";
const std::string kNetTap = "vml-01234567";

// The shared state of the fake snoopers one test starts.
struct SnoopLog {
  // What one successful listen call received. The callbacks are kept so that a test can report an
  // address or an end at a moment of its choosing.
  struct Started {
    std::string ifname;
    std::string mac;
    netsnoop::Found found;
    netsnoop::Ended ended;
  };
  // Guards all the fields below, since callbacks and snooper destructors may run on other threads.
  // It is not recursive, so no snooper may be destroyed by a thread that holds it.
  std::mutex mu;
  std::vector<Started> started;
  int stopped = 0;
  // Used up by the listen call that reports it, so the call after that succeeds.
  std::optional<std::string> fail;  // the next listen fails with this text

  // Returns a copy, so the caller invokes found or ended after the lock is released. At least one
  // snooper must have started, as back() on an empty vector is undefined.
  Started Last() {
    std::lock_guard lk(mu);
    return started.back();
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return started.size();
  }
  int Stopped() {
    std::lock_guard lk(mu);
    return stopped;
  }
};

// Stands for a running snooper. Its destruction is the only thing it records, which lets a test
// count how many snoopers Net has let go.
class FakeSnooper : public netsnoop::Snooper {
 public:
  explicit FakeSnooper(std::shared_ptr<SnoopLog> log) : log_(std::move(log)) {}
  ~FakeSnooper() override {
    std::lock_guard lk(log_->mu);
    ++log_->stopped;
  }

 private:
  // Shared ownership keeps the log alive for the destructor, in whatever order the test's objects
  // go away.
  std::shared_ptr<SnoopLog> log_;
};

// Fakes for everything Net asks of the host. The lambdas in Make capture this, so a Fixture must
// neither move nor die while a Net made from it is in use.
struct Fixture {
  // A command line with no scripted answer succeeds with empty output, so tests script just the
  // failures and the outputs that matter.
  testutil::ScriptedRunner run;
  std::set<std::string> taps;     // links the fake sysfs calls TAP devices
  std::set<std::string> bridges;  // and bridges
  // Either the host's interface list or the error that reading it gives; the default is a host
  // with no interfaces.
  base::Result<std::vector<Iface>> ifaces = std::vector<Iface>{};
  std::shared_ptr<SnoopLog> snoops = std::make_shared<SnoopLog>();

  std::unique_ptr<Net> Make(const std::string& cidr = "10.77.1.0/24",
                            std::map<std::string, std::string> networks = {}) {
    Collaborators c;
    // The sets are consulted at the time of the call, so a change to taps or bridges after Make
    // still takes effect.
    c.is_tap = [this](const std::string& l) { return taps.contains(l); };
    c.is_bridge = [this](const std::string& b) { return bridges.contains(b); };
    c.ifaces = [this] { return ifaces; };
    // Captures the log by value rather than through this. A failing call leaves started untouched,
    // so Count() gives successful starts only.
    c.listen = [log = snoops](const base::Context&, const std::string& ifname, const dhcp::HardwareAddr& mac,
                              netsnoop::Found found,
                              netsnoop::Ended ended) -> base::Result<std::unique_ptr<netsnoop::Snooper>> {
      std::lock_guard lk(log->mu);
      if (log->fail) {
        auto text = *log->fail;
        log->fail.reset();
        return base::Fail(text);
      }
      log->started.push_back({ifname, dhcp::Key(mac), std::move(found), std::move(ended)});
      return std::make_unique<FakeSnooper>(log);
    };
    auto net = Net::New(run.Runner(), cidr, std::move(networks), std::move(c));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A failed New is reported here and yields null.
    EXPECT_TRUE(net) << net.error().Text();
    return net ? std::move(*net) : nullptr;
  }
};

const std::vector<std::string> kBridgeCommands = {
    "ip link show dev tarno0",
    "ip link add tarno0 type bridge",
    "ip addr replace 10.77.1.1/24 dev tarno0",
    "ip -o addr show dev tarno0",
    "ip link set tarno0 up",
    "sysctl -w net.ipv4.ip_forward=1",
    "nft add table ip tarno",
    "nft add chain ip tarno postrouting { type nat hook postrouting priority srcnat ; }",
    "nft flush chain ip tarno postrouting",
    "nft add rule ip tarno postrouting ip saddr 10.77.1.0/24 ip daddr != 10.77.1.0/24 masquerade",
};

// Follows the bridge commands when named networks are configured. DHCP servers send from UDP port
// 67, so the rule drops server replies that come in from guest taps; its vml-* pattern has to
// match the names NetTapName gives.
const std::vector<std::string> kGuestDHCPFilterCommands = {
    "nft add table bridge tarno",
    "nft add chain bridge tarno prerouting { type filter hook prerouting priority -200 ; }",
    "nft flush chain bridge tarno prerouting",
    "nft add rule bridge tarno prerouting iifname \"vml-*\" udp sport 67 drop",
};

// One line of "ip -o addr show" output. The -o option joins continuation lines with a backslash,
// which is the escaped one here.
const char kListing[] =
    "7: tarno0    inet 10.77.1.1/24 scope global tarno0\\       valid_lft forever preferred_lft forever\n";

TEST(New, RefusesWhatIsNoIPv4Prefix) {
  for (auto [cidr, err] : std::vector<std::pair<std::string, std::string>>{
           {"fd00::/64", "bridge CIDR must be IPv4, got fd00::/64"},
           {"::ffff:10.77.1.0/120", "bridge CIDR must be IPv4, got ::ffff:10.77.1.0/120"},
           {"10.77.1.0", "invalid prefix \"10.77.1.0\": no '/'"},
       }) {
    auto net = Net::New(exec::Runner(), cidr, {});
    ASSERT_FALSE(net) << cidr;
    EXPECT_EQ(net.error().Text(), err);
  }
}

// A failing "ip link show" is what tells EnsureBridge that the link is missing and must be added.
TEST(EnsureBridge, CreatesTheBridgeAndOneMasqueradeRule) {
  Fixture f;
  f.run.On("ip link show dev tarno0", "Device \"tarno0\" does not exist.\n", "exit status 1");
  f.run.On("ip -o addr show dev tarno0", kListing);
  auto net = f.Make();
  ASSERT_TRUE(net->EnsureBridge(base::Context::Background()));
  EXPECT_EQ(f.run.Lines(), kBridgeCommands);
}

TEST(EnsureBridge, ReusesAnExistingLinkAndFiltersGuestDHCPWithNamedNetworks) {
  Fixture f;
  // Host bits in the prefix make no difference.
  f.run.On("ip -o addr show dev tarno0", kListing);
  auto net = f.Make("10.77.1.7/24", {{"lan", "br-lan"}});
  EXPECT_EQ(net->Gateway(), "10.77.1.1");
  ASSERT_TRUE(net->EnsureBridge(base::Context::Background()));
  std::vector<std::string> want = kBridgeCommands;
  want.erase(want.begin() + 1);  // no "ip link add"
  want.insert(want.end(), kGuestDHCPFilterCommands.begin(), kGuestDHCPFilterCommands.end());
  EXPECT_EQ(f.run.Lines(), want);
}

// Fails one command per case. The address listing is the odd one out: its failure shows up as a
// missing gateway rather than as a failed command.
TEST(EnsureBridge, EachStepsFailureNamesIt) {
  struct Case {
    std::string failing;
    std::string err;
  } cases[] = {
      {"ip link add tarno0 type bridge", "ip link add tarno0: exit status 2"},
      {"ip addr replace 10.77.1.1/24 dev tarno0", "ip addr replace 10.77.1.1/24 dev tarno0: exit status 2"},
      {"ip -o addr show dev tarno0", "gateway IP 10.77.1.1 not present on tarno0 after setup"},
      {"ip link set tarno0 up", "ip link set tarno0 up: exit status 2"},
      {"sysctl -w net.ipv4.ip_forward=1", "sysctl -w net.ipv4.ip_forward=1: exit status 2"},
      {"nft add table ip tarno", "nft add table ip tarno: exit status 2"},
      {"nft add chain ip tarno postrouting { type nat hook postrouting priority srcnat ; }",
       "nft add chain ip tarno postrouting { type nat hook postrouting priority srcnat ; }: exit status 2"},
      {"nft flush chain ip tarno postrouting", "nft flush chain ip tarno postrouting: exit status 2"},
      {"nft add rule ip tarno postrouting ip saddr 10.77.1.0/24 ip daddr != 10.77.1.0/24 masquerade",
       "nft add rule: exit status 2"},
      {"nft add table bridge tarno", "nft add table bridge tarno: exit status 2"},
      {"nft add rule bridge tarno prerouting iifname \"vml-*\" udp sport 67 drop",
       "nft add rule bridge tarno prerouting iifname \"vml-*\" udp sport 67 drop: exit status 2"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.run.On("ip link show dev tarno0", "", "exit status 1");
    // The case for this same command line scripts it again below, and relies on the later answer
    // replacing this one.
    f.run.On("ip -o addr show dev tarno0", kListing);
    // No step takes "File exists" for success.
    f.run.On(c.failing, "RTNETLINK answers: File exists\n", "exit status 2");
    // A named network is configured so that the run also reaches the bridge filter commands.
    auto net = f.Make("10.77.1.0/24", {{"lan", "br-lan"}});
    auto st = net->EnsureBridge(base::Context::Background());
    ASSERT_FALSE(st) << c.failing;
    EXPECT_EQ(st.error().Text(), c.err);
    EXPECT_EQ(f.run.Lines().back(), c.failing);  // nothing runs after the failing step
  }
}

TEST(EnsureBridge, GatewayCheckReadsTheAddressToken) {
  struct Case {
    std::string listing;
    bool ok;
  } cases[] = {
      {kListing, true},
      {"7: tarno0    inet 10.77.1.9/24 scope global tarno0\n7: tarno0    inet 10.77.1.1/24 scope global secondary tarno0\n", true},
      // Another address that ends in the gateway's text is not the gateway.
      {"7: tarno0    inet 110.77.1.1/24 scope global tarno0\n", false},
      {"7: tarno0    inet 10.77.1.10/24 scope global tarno0\n", false},
      {"7: tarno0    inet6 fe80::1/64 scope link \\ 10.77.1.1/24\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.run.On("ip -o addr show dev tarno0", c.listing);
    auto net = f.Make();
    EXPECT_EQ(net->EnsureBridge(base::Context::Background()).has_value(), c.ok) << c.listing;
  }
}

// Builds an address with its netmask by setting the leading bits one at a time: 20 bits give ff ff
// f0 00. The mask has four bytes, so bits must lie between 0 and 32.
IfaceAddr V4(std::initializer_list<uint8_t> ip, int bits) {
  IfaceAddr a{std::vector<uint8_t>(ip), std::vector<uint8_t>(4, 0)};
  for (int i = 0; i < bits; ++i) a.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return a;
}

// The mask is all ones, so a test that uses this depends on the address bytes alone.
IfaceAddr V6(std::vector<uint8_t> ip) { return IfaceAddr{std::move(ip), std::vector<uint8_t>(16, 0xff)}; }

TEST(CheckUplinkCollision, RefusesAHostAddressInsideTheGuestPrefix) {
  const std::string tail =
      ": putting the bridge there would make this host's own address a local one, and it would "
      "stop answering anything that dials it — give this host a subnet it is not already on "
      "(--bridge-cidr)";
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[13] = 77, mapped[14] = 1, mapped[15] = 9;
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfd;
  // The gateway on tarno0 is the state that EnsureBridge itself leaves behind, so it must not
  // count as a collision when the agent starts again.
  struct Case {
    std::string name;
    std::vector<Iface> ifaces;
    std::string err;  // empty: no collision
  } cases[] = {
      {"none", {{"lo", {V4({127, 0, 0, 1}, 8)}}, {"eth0", {V4({192, 0, 2, 10}, 24)}}}, ""},
      {"the bridge's own gateway", {{"tarno0", {V4({10, 77, 1, 1}, 24)}}}, ""},
      {"wider network, address outside", {{"eth0", {V4({10, 77, 0, 1}, 16)}}}, ""},
      {"wider network, address inside", {{"eth0", {V4({10, 77, 1, 5}, 16)}}},
       "guest subnet 10.77.1.0/24 already contains 10.77.1.5, configured on eth0" + tail},
      {"second interface, second address", {{"lo", {V4({127, 0, 0, 1}, 8)}}, {"veth1", {V4({192, 0, 2, 1}, 24), V4({10, 77, 1, 200}, 32)}}},
       "guest subnet 10.77.1.0/24 already contains 10.77.1.200, configured on veth1" + tail},
      {"IPv4-mapped IPv6", {{"eth1", {V6(mapped)}}},
       "guest subnet 10.77.1.0/24 already contains 10.77.1.9, configured on eth1" + tail},
      {"plain IPv6", {{"eth1", {V6(v6)}}}, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.ifaces = c.ifaces;
    auto net = f.Make("10.77.1.7/24");  // host bits: the message names the network
    auto st = net->CheckUplinkCollision();
    // Success is mapped to the empty string, so one comparison covers both the outcome and the
    // message. Later tables do the same.
    EXPECT_EQ(st ? "" : st.error().Text(), c.err) << c.name;
  }
}

// An unreadable interface list must not keep the agent from starting; the check is skipped and a
// single warning says so.
TEST(CheckUplinkCollision, PassesWithAWarningWhenInterfacesCannotBeRead) {
  base::testutil::DefaultLogCapture logs;
  Fixture f;
  f.ifaces = base::Fail("list interfaces: Permission denied");
  auto net = f.Make();
  EXPECT_TRUE(net->CheckUplinkCollision());
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN cannot read this host's interfaces; starting without the uplink-collision check "
                          "guest_cidr=10.77.1.0/24 err=\"list interfaces: Permission denied\""),
            std::string::npos)
      << lines[0];
}

// Two questions decide the path: whether "ip link show" succeeds, and if so whether sysfs calls
// the link a TAP. A missing link is created, a TAP is reused, and anything else is refused before
// it is changed.
TEST(CreateTap, MakesAttachesAndRaisesTheTap) {
  // In the case of a tap that appeared meanwhile, is_tap stays false, so it is the "File exists"
  // answer to "ip tuntap add" that lets the call go on. With another text, such as "No such
  // device", the same step fails.
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, std::string>> answers;
    bool is_tap;
    std::vector<std::string> lines;
    std::string err;
    // Set just for the name collision, which trying again cannot cure; the failed commands stay
    // retryable.
    bool permanent = false;
  } cases[] = {
      {"new tap",
       {{"ip link show dev vmt-01234567", "Device \"vmt-01234567\" does not exist.\n", "exit status 1"}},
       false,
       {"ip link show dev vmt-01234567", "ip tuntap add dev vmt-01234567 mode tap",
        "ip link set vmt-01234567 master tarno0", "ip link set vmt-01234567 up"},
       ""},
      {"existing tap is reused",
       {},
       true,
       {"ip link show dev vmt-01234567", "ip link set vmt-01234567 master tarno0", "ip link set vmt-01234567 up"},
       ""},
      {"a tap that appeared meanwhile",
       {{"ip link show dev vmt-01234567", "", "exit status 1"},
        {"ip tuntap add dev vmt-01234567 mode tap", "ioctl(TUNSETIFF): File exists\n", "exit status 1"}},
       false,
       {"ip link show dev vmt-01234567", "ip tuntap add dev vmt-01234567 mode tap",
        "ip link set vmt-01234567 master tarno0", "ip link set vmt-01234567 up"},
       ""},
      {"another kind of link under the name",
       {},
       false,
       {"ip link show dev vmt-01234567"},
       "link vmt-01234567 exists but is not a TAP device — name collision or stale interface; remove it or rename the VM",
       true},
      {"tap cannot be made",
       {{"ip link show dev vmt-01234567", "", "exit status 1"},
        {"ip tuntap add dev vmt-01234567 mode tap", "open: No such device\n", "exit status 1"}},
       false,
       {"ip link show dev vmt-01234567", "ip tuntap add dev vmt-01234567 mode tap"},
       "ip tuntap add dev vmt-01234567 mode tap: exit status 1"},
      {"bridge missing",
       {{"ip link set vmt-01234567 master tarno0", "Cannot find device \"tarno0\"\n", "exit status 1"}},
       true,
       {"ip link show dev vmt-01234567", "ip link set vmt-01234567 master tarno0"},
       "ip link set vmt-01234567 master tarno0: exit status 1"},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const auto& [line, text, err] : c.answers) f.run.On(line, text, err);
    if (c.is_tap) f.taps.insert(kTap);
    auto net = f.Make();
    auto st = net->CreateTap(base::Context::Background(), kVM, "10.77.1.9", "");
    EXPECT_EQ(f.run.Lines(), c.lines) << c.name;
    EXPECT_EQ(st ? "" : st.error().Text(), c.err) << c.name;
    // The error is read only when there is one, so a success compares as not permanent.
    EXPECT_EQ(!st && permanent::IsPermanent(st.error()), c.permanent) << c.name;
    // The reservation is made only once the tap is in place.
    EXPECT_EQ(net->Address(kVM), c.err.empty() ? "10.77.1.9" : "") << c.name;
  }
}

// The network name is checked before any command runs or any address is reserved, so a refused VM
// leaves nothing to undo.
TEST(CreateTap, AnUnconfiguredNetworkIsPermanentAndTouchesNothing) {
  Fixture f;
  auto net = f.Make("10.77.1.0/24", {{"lan", "br-lan"}});
  auto st = net->CreateTap(base::Context::Background(), kVM, "10.77.1.9", "dmz");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "VM wants network \"dmz\" but this agent is not configured with it; restart the agent with "
            "--host-network dmz=<bridge> (its NIC is never silently dropped)");
  EXPECT_TRUE(permanent::IsPermanent(st.error()));
  // A caller that adds context must not turn a permanent error into a retryable one.
  EXPECT_TRUE(permanent::IsPermanent(base::Error::Wrap("attach network", st.error())));
  EXPECT_TRUE(f.run.Lines().empty());
  EXPECT_EQ(net->Address(kVM), "");
}

// The first tap exists and is reused, while the second is missing and is created on br-lan instead
// of tarno0. Its address is unknown until the snooper reports one.
TEST(CreateTap, WithANetworkAddsTheSecondTapAndItsSnooper) {
  Fixture f;
  f.taps = {kTap};
  f.run.On("ip link show dev vml-01234567", "", "exit status 1");
  auto net = f.Make("10.77.1.0/24", {{"lan", "br-lan"}});
  ASSERT_TRUE(net->CreateTap(base::Context::Background(), kVM, "10.77.1.9", "lan"));
  EXPECT_EQ(f.run.Lines(), (std::vector<std::string>{
                               "ip link show dev vmt-01234567", "ip link set vmt-01234567 master tarno0",
                               "ip link set vmt-01234567 up", "ip link show dev vml-01234567",
                               "ip tuntap add dev vml-01234567 mode tap", "ip link set vml-01234567 master br-lan",
                               "ip link set vml-01234567 up"}));
  ASSERT_EQ(f.snoops->Count(), 1u);
  EXPECT_EQ(f.snoops->Last().ifname, kNetTap);
  // The snooper watches for the MAC derived from the VM's ID, so it has to be the same one that
  // state::NetMAC gives.
  EXPECT_EQ(f.snoops->Last().mac, state::NetMAC(kVM));
  EXPECT_EQ(net->NetworkAddress(kVM), "");
  f.snoops->Last().found("192.168.77.50");
  EXPECT_EQ(net->NetworkAddress(kVM), "192.168.77.50");
  f.snoops->Last().found("192.168.77.51");  // a later ACK wins
  EXPECT_EQ(net->NetworkAddress(kVM), "192.168.77.51");
  // A second boot while the snooper runs starts no other.
  ASSERT_TRUE(net->CreateTap(base::Context::Background(), kVM, "10.77.1.9", "lan"));
  EXPECT_EQ(f.snoops->Count(), 1u);
  EXPECT_EQ(net->NetworkAddress(kVM), "192.168.77.51");
}

// An ended snooper leaves the attachment and its address in place. It is replaced when CreateTap
// runs for the VM again, not at the moment it ends.
TEST(CreateTap, ASnooperEndedByItsTapIsStartedAgainAtTheNextBoot) {
  base::testutil::DefaultLogCapture logs;
  Fixture f;
  f.taps = {kTap, kNetTap};
  auto net = f.Make("10.77.1.0/24", {{"lan", "br-lan"}});
  ASSERT_TRUE(net->CreateTap(base::Context::Background(), kVM, "10.77.1.9", "lan"));
  f.snoops->Last().found("192.168.77.50");
  // The tap went down: the reader ends on its own thread.
  std::thread([&] { f.snoops->Last().ended(base::Error("snoop read: Network is down")); }).join();
  EXPECT_EQ(net->NetworkAddress(kVM), "192.168.77.50");  // the learned address stays
  bool warned = false;
  for (const auto& l : logs.Lines()) {
    warned |= l.find("WARN address snooper ended; the VM's next boot watches its tap again vm_id=" + kVM +
                     " tap=vml-01234567 err=\"snoop read: Network is down\"") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  ASSERT_TRUE(net->CreateTap(base::Context::Background(), kVM, "10.77.1.9", "lan"));
  ASSERT_EQ(f.snoops->Count(), 2u);
  EXPECT_EQ(f.snoops->Stopped(), 1);  // the ended one was released
  f.snoops->Last().found("192.168.77.60");
  EXPECT_EQ(net->NetworkAddress(kVM), "192.168.77.60");
  // A late end report of the first snooper does not touch the second.
  f.snoops->mu.lock();
  // The callback is copied under the lock but called after it is released: should Net destroy a
  // FakeSnooper in response, the destructor takes the same mutex and would deadlock.
  auto first_ended = f.snoops->started[0].ended;
  f.snoops->mu.unlock();
  first_ended(base::Error("late"));
  ASSERT_TRUE(net->CreateTap(base::Context::Background(), kVM, "10.77.1.9", "lan"));
  EXPECT_EQ(f.snoops->Count(), 2u);
}

// A failed listen fails the whole CreateTap, but not permanently, and must leave no entry that
// makes the next call believe a snooper is running.
TEST(CreateTap, ASnooperThatCannotStartIsTriedAgain) {
  Fixture f;
  f.taps = {kTap, kNetTap};
  f.snoops->fail = "snoop vml-01234567: socket: Operation not permitted";
  auto net = f.Make("10.77.1.0/24", {{"lan", "br-lan"}});
  auto st = net->CreateTap(base::Context::Background(), kVM, "10.77.1.9", "lan");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "snoop vml-01234567: socket: Operation not permitted");
  EXPECT_FALSE(permanent::IsPermanent(st.error()));
  ASSERT_TRUE(net->CreateTap(base::Context::Background(), kVM, "10.77.1.9", "lan"));
  EXPECT_EQ(f.snoops->Count(), 1u);
}

TEST(DeleteTap, RemovesBothTapsTheReservationAndTheSnooper) {
  Fixture f;
  f.taps = {kTap, kNetTap};
  auto net = f.Make("10.77.1.0/24", {{"lan", "br-lan"}});
  // .0 is the network and .1 the gateway, so the first guest gets .2. Asking again for the same VM
  // returns the address it already holds.
  auto ip = net->ReserveIP(kVM);
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, "10.77.1.2");
  EXPECT_EQ(net->ReserveIP(kVM), "10.77.1.2");
  ASSERT_TRUE(net->CreateTap(base::Context::Background(), kVM, *ip, "lan"));
  // Kept from before the deletion, to play a snooper whose report arrives late.
  auto found = f.snoops->Last().found;
  found("192.168.77.50");
  // Drops the commands CreateTap ran, so the list below shows those of DeleteTap alone.
  f.run.Clear();
  ASSERT_TRUE(net->DeleteTap(base::Context::Background(), kVM));
  EXPECT_EQ(f.run.Lines(), (std::vector<std::string>{"ip link del vmt-01234567", "ip link del vml-01234567"}));
  EXPECT_EQ(f.snoops->Stopped(), 1);
  EXPECT_EQ(net->Address(kVM), "");
  EXPECT_EQ(net->NetworkAddress(kVM), "");
  found("192.168.77.99");  // an ACK after DeleteTap changes nothing
  EXPECT_EQ(net->NetworkAddress(kVM), "");
  EXPECT_EQ(net->ReserveIP(kVM2), "10.77.1.2");  // the address is free again
}

// Both deletions are attempted whatever the first one gives, and also when no named network is
// configured. "Cannot find device" counts as done; other errors are joined, one per line, in the
// order of the commands.
TEST(DeleteTap, GoneTapsAreNoFailureAndOtherFailuresAreJoined) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, std::string>> answers;
    std::string err;
  } cases[] = {
      {"both gone",
       {{"ip link del vmt-01234567", "Cannot find device \"vmt-01234567\"\n", "exit status 1"},
        {"ip link del vml-01234567", "Cannot find device \"vml-01234567\"\n", "exit status 1"}},
       ""},
      {"first fails", {{"ip link del vmt-01234567", "RTNETLINK answers: Operation not permitted\n", "exit status 2"}},
       "ip link del vmt-01234567: exit status 2"},
      {"second fails", {{"ip link del vml-01234567", "", "signal: killed"}}, "ip link del vml-01234567: signal: killed"},
      {"both fail",
       {{"ip link del vmt-01234567", "", "exit status 2"}, {"ip link del vml-01234567", "", "exit status 3"}},
       "ip link del vmt-01234567: exit status 2\nip link del vml-01234567: exit status 3"},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const auto& [line, text, err] : c.answers) f.run.On(line, text, err);
    auto net = f.Make();
    auto st = net->DeleteTap(base::Context::Background(), kVM);
    EXPECT_EQ(st ? "" : st.error().Text(), c.err) << c.name;
    EXPECT_EQ(f.run.Lines(), (std::vector<std::string>{"ip link del vmt-01234567", "ip link del vml-01234567"}))
        << c.name;
  }
}

// Linux allows 15 characters in an interface name; the four-character prefix and eight of the ID
// make 12. A shorter ID is used whole, and an empty one leaves the bare prefix.
TEST(Names, TapNamesTakeEightCharactersOfTheID) {
  Fixture f;
  auto net = f.Make();
  EXPECT_EQ(net->TapName(kVM), "vmt-01234567");
  EXPECT_EQ(net->NetTapName(kVM), "vml-01234567");
  EXPECT_EQ(net->TapName("abc"), "vmt-abc");
  EXPECT_EQ(net->NetTapName(""), "vml-");
}

// Reservations restored from a record and new ones made on several threads must never hand out the
// same address twice.
TEST(Reservations, ReplayAndConcurrentReserves) {
  Fixture f;
  auto net = f.Make("10.77.0.0/16");
  net->AddReservation(kVM, "10.77.1.2");
  // Text that does not parse as an address is dropped and leaves the VM without a reservation.
  net->AddReservation(kVM2, "not an address");
  EXPECT_EQ(net->Address(kVM), "10.77.1.2");
  EXPECT_EQ(net->Address(kVM2), "");
  std::vector<std::string> ids;
  // Zero padding gives all 64 IDs the same first eight characters, so distinct addresses also show
  // that reservations go by the whole ID, unlike tap names.
  for (int i = 0; i < 64; ++i) ids.push_back(fmt::format("{:032x}", i + 1000));
  std::vector<std::string> got(ids.size());
  {
    // The jthreads join at the end of this block, so got is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Thread t takes every eighth index, for example 3, 11, 19 up to 59 for t = 3. No two
        // threads write the same element, so got needs no lock. A failed reserve becomes "", which
        // is checked for below.
        for (size_t i = static_cast<size_t>(t); i < ids.size(); i += 8) got[i] = net->ReserveIP(ids[i]).value_or("");
      });
    }
  }
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_FALSE(distinct.contains(""));
  EXPECT_FALSE(distinct.contains("10.77.1.2"));  // the replayed one is taken
}

// A /30 has four addresses: .0 is the network, .1 the gateway and .3 the broadcast address, which
// leaves .2 for a single guest.
TEST(Reservations, ExhaustedPrefix) {
  Fixture f;
  auto net = f.Make("10.77.1.0/30");
  EXPECT_EQ(net->ReserveIP(kVM), "10.77.1.2");
  auto second = net->ReserveIP(kVM2);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "no free IP in 10.77.1.0/30");
}

// With no named networks there is nothing to check, and two names may share one bridge. The error
// names the entry whose bridge is absent, not the valid one beside it.
TEST(VerifyNetworks, EveryBridgeMustExist) {
  Fixture f;
  f.bridges = {"br-lan"};
  EXPECT_TRUE(f.Make("10.77.1.0/24", {})->VerifyNetworks());
  EXPECT_TRUE(f.Make("10.77.1.0/24", {{"lan", "br-lan"}, {"also", "br-lan"}})->VerifyNetworks());
  auto st = f.Make("10.77.1.0/24", {{"lan", "br-lan"}, {"dmz", "br-dmz"}})->VerifyNetworks();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "--host-network dmz=br-dmz: br-dmz is not an existing bridge on this host; declare it in the host's "
            "own network config first (tarno attaches to bridges, it does not create them)");
}

// Adoption takes over a guest that is already running, so the recorded address is reported at
// once, without waiting for a DHCP answer. A snooper starts only if the tap exists.
TEST(AdoptNetwork, KeepsTheRecordedAddressAndWatchesAnExistingTap) {
  base::testutil::DefaultLogCapture logs;
  Fixture f;
  f.taps = {kNetTap};
  auto net = f.Make("10.77.1.0/24", {{"lan", "br-lan"}});
  net->AdoptNetwork(kVM, "lan", "192.168.77.50");
  EXPECT_EQ(net->NetworkAddress(kVM), "192.168.77.50");
  ASSERT_EQ(f.snoops->Count(), 1u);
  EXPECT_EQ(f.snoops->Last().ifname, kNetTap);
  // No tap and no address: an attachment that reports "" and has no snooper.
  net->AdoptNetwork(kVM2, "lan", "");
  EXPECT_EQ(net->NetworkAddress(kVM2), "");
  EXPECT_EQ(f.snoops->Count(), 1u);
  EXPECT_TRUE(logs.Lines().empty());
  // A network this agent no longer serves: warned, adopted all the same.
  net->AdoptNetwork("aaaaaaaa" + kVM.substr(8), "gone", "10.9.9.9");
  EXPECT_EQ(net->NetworkAddress("aaaaaaaa" + kVM.substr(8)), "10.9.9.9");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("adopting a guest onto a named network this host no longer serves; it keeps its NIC "
                          "and address, but its next reboot fails until --host-network names this network again"),
            std::string::npos);
  EXPECT_NE(lines[0].find("network=gone"), std::string::npos);
}

TEST(Sysfs, TapFlagsAndBridges) {
  // The process ID keeps test runs that happen at the same time apart, and the first remove_all
  // clears what an earlier run with the same ID may have left.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("netenv-sysfs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  // Bit 0x2 marks a TAP: 0x1802 has it, 0x1001 does not. The 0x prefix may be missing and blanks
  // are tolerated, while a junk, empty or absent file means "not a TAP" rather than an error.
  struct Case {
    std::string link;
    std::optional<std::string> flags;  // nullopt: no file
    bool tap;
  } cases[] = {
      {"tap0", "0x1802\n", true}, {"tun0", "0x1001\n", false}, {"bare", "1002", true},
      {"spaced", "  0x 2 \n", true}, {"junk", "0xzz\n", false}, {"empty", "", false},
      {"veth0", std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(root / c.link);
    // The temporary stream closes at the end of the statement, so the flags are on disk before
    // SysfsIsTapAt reads them.
    if (c.flags) std::ofstream(root / c.link / "tun_flags") << *c.flags;
    EXPECT_EQ(SysfsIsTapAt(root, c.link), c.tap) << c.link;
  }
  EXPECT_FALSE(SysfsIsTapAt(root, "missing"));
  std::filesystem::create_directories(root / "br0" / "bridge");
  // The loop above has already made the tap0 directory. An entry called bridge counts only when it
  // is a directory.
  std::ofstream(root / "tap0" / "bridge") << "a file, not a directory";
  EXPECT_TRUE(SysfsIsBridgeAt(root, "br0"));
  EXPECT_FALSE(SysfsIsBridgeAt(root, "tap0"));
  EXPECT_FALSE(SysfsIsBridgeAt(root, "missing"));
  std::filesystem::remove_all(root);
}

// Reads the real interfaces, so it needs a host or network namespace where lo carries 127.0.0.1.
TEST(HostIfaces, ListsLoopbackWithItsAddress) {
  auto ifaces = HostIfaces();
  ASSERT_TRUE(ifaces);
  auto lo = std::find_if(ifaces->begin(), ifaces->end(), [](const Iface& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, ifaces->end());
  bool has_127 = false;
  // Comparing with four bytes also fixes the form: IPv4 addresses must come back as four bytes,
  // not as the sixteen-byte mapped kind.
  for (const auto& a : lo->Addrs) has_127 |= a.ip == std::vector<uint8_t>{127, 0, 0, 1};
  EXPECT_TRUE(has_127);
}

}  // namespace
}  // namespace tarno::agent::netenv
