// tarno-fakehv's network cards, inside network namespaces: a card's tap relayed to a tap of
// the guest's MAC in the guest namespace, traffic both ways, and the boot refused when the
// agent never made the tap.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/exec/exec.h"
#include "internal/base/file.h"
#include "test/netns/netns_testutil.h"
#include "tools/fakehv/fakehv_testutil.h"

namespace tarno::tools::fakehv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace nt = tarno::testutil;

// Gives each test its own directory, guest namespace and faults file, and starts the fake as a
// child process with one card. A test makes the host tap itself, or leaves it out to see the boot
// refused. One that collects the child with Wait then resets child_, so that TearDown only kills a
// child still held.
class FakeHVNic : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/tmp/" + nt::RunName() + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an interrupted run of the same name may have left, such as old events that a
    // wait could mistake for new ones.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/vm1");
    std::ofstream(dir_ + "/fw") << "fw";
    std::ofstream(dir_ + "/disk") << "";
    ::setenv("FAKEHV_DIR", dir_.c_str(), 1);
    auto g = nt::Netns::Make("guest");
    ASSERT_TRUE(g) << g.error().Text();
    guest_.emplace(std::move(*g));
    // Must be written before Start, because the fake reads its faults once at startup; without
    // guest_netns it would leave the taps alone.
    testutil::WriteFaults(dir_, "vm1", {{"guest_netns", guest_->name()}});
    log_ = dir_ + "/out.log";
  }
  void TearDown() override {
    // The child goes first, since it holds taps in both namespaces.
    if (child_) [[maybe_unused]] auto st = child_->Kill();
    guest_.reset();
    // The result is ignored: the refusal test never makes this tap.
    [[maybe_unused]] auto gone = nt::Cmd({"ip", "link", "del", "vmt-1"});
    std::filesystem::remove_all(dir_);
  }
  // Returns once the process is launched, not when it is serving, so callers wait for an event or
  // for the exit. Its output goes to log_, where the tests look for error text.
  base::Status Start(const std::string& tap) {
    const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto c = agent::exec::Start(
        testutil::Program(),
        {"--api-socket", dir_ + "/vm1/ch.sock", "--kernel", dir_ + "/fw", "--cpus", "boot=1", "--memory",
         "size=256M", "--disk", "path=" + dir_ + "/disk,image_type=raw", "--net",
         "tap=" + tap + ",mac=52:54:00:00:00:01", "--serial", "socket=" + dir_ + "/vm1/serial.sock", "--console",
         "off"},
        log);
    ::close(log);
    if (!c) return base::Fail(c.error());
    child_.emplace(std::move(*c));
    return {};
  }

  std::string dir_, log_;
  std::optional<nt::Netns> guest_;
  std::optional<agent::exec::Child> child_;
};

TEST_F(FakeHVNic, RelaysTheTapToTheGuestsCardBothWays) {
  ASSERT_TRUE(nt::CmdAll({{"ip", "tuntap", "add", "dev", "vmt-1", "mode", "tap"},
                          {"ip", "addr", "add", "10.9.0.1/24", "dev", "vmt-1"},
                          {"ip", "link", "set", "vmt-1", "up"}}));
  ASSERT_TRUE(Start("vmt-1"));
  testutil::Events events(dir_, "vm1");
  auto nic = events.WaitFor("nic", 10s);
  // The log is printed on failure because a refused boot gives its reason there and not as a "nic"
  // event.
  ASSERT_TRUE(nic) << *base::ReadFile(log_);
  EXPECT_EQ((*nic)["tap"], "vmt-1");
  EXPECT_EQ((*nic)["guest_iface"], "eth0");
  ASSERT_TRUE(events.WaitFor("ready", 10s));

  // The guest's card has the VM's MAC and is up; holding the tap gave it its carrier.
  auto card = nt::Cmd(guest_->Exec({"ip", "-o", "link", "show", "dev", "eth0"}));
  ASSERT_TRUE(card) << card.error().Text();
  EXPECT_THAT(*card, HasSubstr("link/ether 52:54:00:00:00:01"));
  // LOWER_UP means carrier, not just an interface set up, so it shows that a process holds the tap
  // open.
  EXPECT_THAT(*card, HasSubstr("LOWER_UP"));
  auto tap = nt::Cmd({"ip", "-o", "link", "show", "dev", "vmt-1"});
  ASSERT_TRUE(tap);
  EXPECT_THAT(*tap, HasSubstr("LOWER_UP"));

  ASSERT_TRUE(nt::CmdAll({guest_->Exec({"ip", "addr", "add", "10.9.0.2/24", "dev", "eth0"})}));
  auto host = nt::Udp::Bind("10.9.0.1", 9000);
  ASSERT_TRUE(host) << host.error().Text();
  // The socket is bound inside the guest namespace and stays tied to it, so it can be used from
  // here afterwards.
  auto in_guest = nt::InNetns(guest_->name(), [] { return nt::Udp::Bind("10.9.0.2", 9000); });
  ASSERT_TRUE(in_guest) << in_guest.error().Text();
  ASSERT_TRUE((*in_guest)->SendTo("10.9.0.1", 9000, "up"));
  auto got = (*host)->Recv(10s);
  ASSERT_TRUE(got);
  // Checking the sender as well shows that the datagram came from the guest's address.
  EXPECT_EQ(*got, std::make_pair(std::string("10.9.0.2"), std::string("up")));
  ASSERT_TRUE((*host)->SendTo("10.9.0.2", 9000, "down"));
  got = (*in_guest)->Recv(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::make_pair(std::string("10.9.0.1"), std::string("down")));

  // The guest's card goes with the guest.
  ASSERT_GT(child_->Pid(), 0);
  ::kill(child_->Pid(), SIGTERM);  // still uncollected: the pid is its own
  ASSERT_TRUE(child_->Wait());
  child_.reset();
  // The namespace still exists, held by guest_, so the command fails for want of eth0: a tap that
  // is not persistent vanishes when its last descriptor closes.
  EXPECT_FALSE(nt::Cmd(guest_->Exec({"ip", "link", "show", "dev", "eth0"})));
}

TEST_F(FakeHVNic, ATapTheAgentNeverMadeRefusesTheBoot) {
  ASSERT_TRUE(Start("vmt-none"));
  // Waits for the exit instead of an event, as the boot is refused before the fake gets ready;
  // after that the log is complete.
  auto st = child_->Wait();
  child_.reset();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exit status 1");
  EXPECT_THAT(*base::ReadFile(log_), HasSubstr("Error booting VM: tap vmt-none: no such device"));
  EXPECT_FALSE(nt::Cmd({"ip", "link", "show", "dev", "vmt-none"}));  // nor made it
}

}  // namespace
}  // namespace tarno::tools::fakehv
