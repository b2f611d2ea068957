// A keystroke takes the pump's connection under the lock and writes outside it. A stop in
// between must not close the descriptor: its number would be handed to the next file or
// socket opened, and the keystroke would land there. The stop shuts the connection down;
// the last holder closes it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/serialpump/pump.h"
#include "internal/agent/serialpump/serialpump_testutil.h"

namespace tarno::agent::serialpump {
namespace {

using testutil::kWait;

// Each Open hands the pump one end of a new socket pair; the test plays the guest on the
// other end.
class PairSource final : public ConsoleSource {
 public:
  ~PairSource() override {
    if (guest_ >= 0) ::close(guest_);
  }
  base::Result<std::unique_ptr<cloudhv::UnixConn>> Open(const std::string&) const override {
    std::lock_guard l(mu_);
    if (guest_ >= 0) return base::Fail("one connection per test");
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return base::Fail(base::ErrnoError("socketpair", errno));
    }
    guest_ = sv[1];
    agent_ = sv[0];
    cv_.notify_all();
    return std::make_unique<cloudhv::UnixConn>(sv[0]);
  }
  // Waits for the pump's dial; the guest's end and the number of the pump's end.
  bool WaitDialed(int& guest, int& agent) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kWait, [&] { return guest_ >= 0; })) return false;
    guest = guest_;
    agent = agent_;
    return true;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int guest_ = -1;
  mutable int agent_ = -1;
};

TEST(PumpConn, AStopLeavesAKeystrokeInFlightOnAShutSocketAndTheLastHolderCloses) {
  PairSource src;
  testutil::LogLines lines;
  char dir[] = "/tmp/pumpconn-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  Pump pump("vm-1", src, std::string(dir) + "/serial.log",
            {defaultRingMax, defaultLogMax, nullptr}, lines.Logger());
  std::jthread task([&] { pump.Run(); });

  int guest = -1, agent = -1;
  ASSERT_TRUE(src.WaitDialed(guest, agent));
  // Once a viewer has seen the guest's first bytes, the pump is connected.
  auto sub = pump.Subscribe(base::Context::Background());
  ASSERT_TRUE(sub.has_value());
  ASSERT_EQ(::write(guest, "up", 2), 2);
  EXPECT_EQ(sub->viewer->TakeAll(base::Context::Background().WithTimeout(kWait)).size(), 1U);

  std::shared_ptr<cloudhv::UnixConn> held = pump.Conn();  // as a keystroke, before its write
  ASSERT_NE(held, nullptr);
  struct stat before{};
  ASSERT_EQ(::fstat(agent, &before), 0);

  pump.Stop();
  task.join();
  EXPECT_EQ(pump.Conn(), nullptr);
  EXPECT_TRUE(sub->viewer->Closed());

  // The number is still the console socket, so whatever is opened now gets another one.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_NE(p[0], agent);
  EXPECT_NE(p[1], agent);
  struct stat now{};
  ASSERT_EQ(::fstat(agent, &now), 0);
  EXPECT_EQ(now.st_ino, before.st_ino);
  // The late keystroke fails on the shut-down socket; the guest sees the console hang up
  // and nothing else, and the pipe gets nothing.
  EXPECT_FALSE(held->Write("late keys"));
  char buf[64];
  EXPECT_EQ(::read(guest, buf, sizeof buf), 0);
  ASSERT_EQ(::fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(::read(p[0], buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);

  held.reset();  // the last holder closes
  EXPECT_EQ(::fcntl(agent, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(p[0]);
  ::close(p[1]);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarno::agent::serialpump
