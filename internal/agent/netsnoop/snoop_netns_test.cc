// The snooper on a real port of an operator's bridge: dnsmasq in a namespace of its own
// hands a real udhcpc in a guest namespace its address, and the snooper, watching the
// guest's port, learns the same one.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/agent/netsnoop/netsnoop.h"
#include "test/e2e/process.h"
#include "test/netns/netns_testutil.h"

namespace tarno::agent::netsnoop {
namespace {

using namespace std::chrono_literals;
namespace nt = tarno::testutil;

const dhcp::HardwareAddr kGuestMAC = {0x56, 0x91, 0xb8, 0x80, 0x4f, 0x5a};
const dhcp::HardwareAddr kOtherMAC = {0x56, 0x91, 0xb8, 0x80, 0x4f, 0x5b};

struct Seen {
  std::mutex mu;
  std::vector<std::string> found;
  std::vector<std::string> ended;
  std::vector<std::string> Found() {
    std::lock_guard lk(mu);
    return found;
  }
  std::vector<std::string> Ended() {
    std::lock_guard lk(mu);
    return ended;
  }
};

// br-op in the run's namespace; dnsmasq behind port "op0"; two guests behind "gv0" and
// "gv1", each with udhcpc ready to run.
class SnoopNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = nt::CmdAll({{"ip", "link", "add", "br-op", "type", "bridge"}, {"ip", "link", "set", "br-op", "up"}});
    ASSERT_TRUE(st) << st.error().Text();
    for (auto [suffix, outer, mac] : std::vector<std::tuple<std::string, std::string, dhcp::HardwareAddr>>{
             {"op", "op0", {}}, {"g0", "gv0", kGuestMAC}, {"g1", "gv1", kOtherMAC}}) {
      auto ns = nt::Netns::Make(suffix);
      ASSERT_TRUE(ns) << ns.error().Text();
      auto veth = nt::Veth(outer, "eth0", *ns);
      ASSERT_TRUE(veth) << veth.error().Text();
      ASSERT_TRUE(nt::Cmd({"ip", "link", "set", outer, "master", "br-op"}));
      if (!mac.empty()) {
        ASSERT_TRUE(nt::Cmd(ns->Exec({"ip", "link", "set", "eth0", "address", dhcp::Key(mac)})));
      }
      ns_.push_back(std::move(*ns));
    }
    ASSERT_TRUE(nt::Cmd(ns_[0].Exec({"ip", "addr", "add", "192.168.77.1/24", "dev", "eth0"})));
    auto d = nt::Dnsmasq::Start(ns_[0], "eth0", "192.168.77.50", "192.168.77.60");
    ASSERT_TRUE(d) << d.error().Text();
    dnsmasq_ = std::move(*d);
  }

  void TearDown() override {
    dnsmasq_.reset();
    [[maybe_unused]] auto gone = nt::Cmd({"ip", "link", "del", "br-op"});
  }

  // Runs udhcpc in guest `i` and returns the address it bound.
  std::string Udhcpc(size_t i) {
    const std::string script = "/tmp/" + ns_[i].name() + "-script";
    const std::string got = script + "-ip";
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = bound ] && echo \"$ip\" > " << got << "\nexit 0\n";
    ::chmod(script.c_str(), 0700);
    e2e::Process p(ns_[i].Exec({"udhcpc", "-i", "eth0", "-f", "-q", "-n", "-t", "5", "-T", "1", "-s", script}));
    EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
    std::string ip;
    std::ifstream(got) >> ip;
    std::filesystem::remove(script);
    std::filesystem::remove(got);
    return ip;
  }

  base::Result<std::unique_ptr<Snooper>> Watch(const std::string& ifname, const dhcp::HardwareAddr& mac) {
    return Listen(
        ctx_, ifname, mac,
        [this](const std::string& ip) {
          std::lock_guard lk(seen_.mu);
          seen_.found.push_back(ip);
        },
        [this](const base::Error& err) {
          std::lock_guard lk(seen_.mu);
          seen_.ended.push_back(err.Text());
        });
  }

  base::Context ctx_ = base::Context::Background().WithCancel();
  std::vector<nt::Netns> ns_;
  std::unique_ptr<nt::Dnsmasq> dnsmasq_;
  Seen seen_;
};

TEST_F(SnoopNetns, LearnsTheAddressTheOperatorsServerGrants) {
  auto snooper = Watch("gv0", kGuestMAC);
  ASSERT_TRUE(snooper) << snooper.error().Text();
  // The other guest's lease passes through another port: nothing is learned from it.
  const std::string other = Udhcpc(2);
  ASSERT_FALSE(other.empty());
  const std::string ip = Udhcpc(1);
  ASSERT_FALSE(ip.empty()) << dnsmasq_->Log();
  EXPECT_NE(ip, other);
  ASSERT_TRUE(nt::WaitUntil([&] { return !seen_.Found().empty(); }, 10s));
  EXPECT_EQ(seen_.Found(), std::vector<std::string>{ip});
  EXPECT_TRUE(seen_.Ended().empty());
}

TEST_F(SnoopNetns, EndsOnItsOwnWhenThePortGoesDownOrAway) {
  auto down = Watch("gv0", kGuestMAC);
  ASSERT_TRUE(down) << down.error().Text();
  ASSERT_TRUE(nt::Cmd({"ip", "link", "set", "gv0", "down"}));
  ASSERT_TRUE(nt::WaitUntil([&] { return !seen_.Ended().empty(); }, 10s));
  EXPECT_EQ(seen_.Ended(), std::vector<std::string>{"snoop read: Network is down"});
  down->reset();

  auto gone = Watch("gv1", kOtherMAC);
  ASSERT_TRUE(gone) << gone.error().Text();
  ASSERT_TRUE(nt::Cmd({"ip", "link", "del", "gv1"}));
  ASSERT_TRUE(nt::WaitUntil([&] { return seen_.Ended().size() == 2; }, 10s));
  EXPECT_EQ(seen_.Ended()[1], "snoop read: Network is down");
}

TEST_F(SnoopNetns, AStopIsNotReportedAsAnEnd) {
  auto snooper = Watch("gv0", kGuestMAC);
  ASSERT_TRUE(snooper) << snooper.error().Text();
  ctx_.Cancel();
  snooper->reset();  // joins the reader
  auto second = Watch("gv0", kGuestMAC);
  ASSERT_TRUE(second) << second.error().Text();
  second->reset();  // destroyed without a cancel of its context
  EXPECT_TRUE(seen_.Ended().empty());
}

}  // namespace
}  // namespace tarno::agent::netsnoop
