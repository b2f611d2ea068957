// Console and TCP tunnels against the test server over real QUIC on loopback: consoles
// come from the real serial pumps on tarno-fakehv processes, guests' SSH ports are TCP
// listeners of the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/cloudhv/cloudhv_testutil.h"
#include "internal/agent/serialpump/serialpump.h"
#include "internal/agent/serialpump/serialpump_testutil.h"
#include "internal/agent/syncclient/fakeserver_testutil.h"
#include "internal/agent/syncclient/syncclient.h"
#include "internal/transport/framing.h"

namespace tarno::agent::syncclient {
namespace {

using namespace std::chrono_literals;
using testutil::FakeServer;
using testutil::kWait;

// A guest's SSH port: a loopback listener whose connections echo until the test or the
// peer ends them.
class Guest {
 public:
  Guest() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    server_ = std::jthread([this] { Serve(); });
  }
  ~Guest() {
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard l(mu_);
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    server_.join();
    ::close(fd_);
  }

  // A dial to this guest whatever the address; records the address.
  base::Result<std::unique_ptr<GuestConn>> Dial(const std::string& address) {
    {
      std::lock_guard l(mu_);
      dialed_.push_back(address);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return base::Fail("connect failed");
    }
    return std::make_unique<GuestConn>(fd);
  }
  std::vector<std::string> Dialed() {
    std::lock_guard l(mu_);
    return dialed_;
  }
  // The guest ends its connection.
  void Hangup() {
    std::lock_guard l(mu_);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }
  // Waits until the connection has ended from the agent's side; false after kWait.
  bool WaitEnded() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return ended_; });
  }

 private:
  void Serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    {
      std::lock_guard l(mu_);
      conn_ = c;
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::jthread server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int conn_ = -1;
  bool ended_ = false;
  std::vector<std::string> dialed_;
};

class TunnelTest : public cloudhv::testutil::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    pumps_mgr_ = std::make_unique<serialpump::Manager>(
        std::make_unique<serialpump::DriverSource>(cloudhv::ConsoleSource(
            [this](const std::string& vm) { return st_->SerialSocketPath(vm); })),
        [this](const std::string& vm) { return st_->SerialLogPath(vm); });
    c_.Engine = &engine_;
    c_.St = &*st_;
    c_.Identity = state::Identity{"host-1", "cred-1", "", server_.Addr(), server_.Pin()};
    c_.StateDir = dir_;
    c_.Provisioner = "cloudhv";
    c_.Console = pumps_mgr_.get();
    c_.TickInterval = 1h;
    c_.ComputeCapacity = [](const std::string&) { return pb::Capacity(); };
    c_.Sleep = [](const base::Context& ctx, base::Duration) { return !ctx.Done(); };
    c_.Logger = &lines_.Logger();
    c_.dialGuest = [this](const std::string& a) { return guest_.Dial(a); };
  }
  void TearDown() override {
    run_ctx_.Cancel();
    if (runner_.joinable()) runner_.join();
    pumps_mgr_.reset();
    DriverTest::TearDown();
  }

  // Starts the client and takes its first session.
  void Connect() {
    runner_ = std::jthread([this] { c_.Run(run_ctx_); });
    peer_ = server_.Accept();
    ASSERT_TRUE(peer_.up);
    peer_.OpenDown();
  }

  // Opens a tunnel stream with `open` as its first frame.
  std::shared_ptr<transport::Stream> Open(const pb::ServerMessage& open) {
    auto s = peer_.conn->OpenStream(base::Context::Background().WithTimeout(kWait));
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return nullptr;
    EXPECT_TRUE(transport::WriteMsg(**s, open));
    (*s)->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
    return *s;
  }
  static pb::ServerMessage TCPOpen(const std::string& vm, uint32_t port) {
    pb::ServerMessage m;
    m.mutable_tcp_open()->set_vm_id(vm);
    m.mutable_tcp_open()->set_port(port);
    return m;
  }
  static pb::ServerMessage ConsoleOpen(const std::string& vm) {
    pb::ServerMessage m;
    m.mutable_console_open()->set_vm_id(vm);
    return m;
  }
  // The reply frame; fails the test when none is readable.
  static pb::AgentMessage Reply(transport::Stream& s) {
    pb::AgentMessage m;
    auto st = transport::ReadMsg(s, m, transport::DefaultMaxFrame);
    EXPECT_TRUE(st) << st.error().Text();
    return m;
  }
  // Raw bytes until the stream ends cleanly; `ended` says whether it did.
  static std::string ReadToEnd(transport::Stream& s, bool& ended) {
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = s.Read(buf);
      if (!n) {
        ended = base::Is(n.error(), transport::ErrEOF);
        EXPECT_TRUE(ended) << n.error().Text();
        return got;
      }
      got.append(buf, *n);
    }
  }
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
  void SaveVM(const std::string& vm, const std::string& ip) {
    state::Record r;
    r.Spec = Spec(vm);
    r.IP = ip;
    r.NetworkIP = "192.168.7.9";
    ASSERT_TRUE(st_->SaveVM(r));
  }

  class NoEngine : public Engine {
   public:
    pb::Report Step(const base::Context&, const pb::Snapshot&) override { return {}; }
  };

  FakeServer server_;
  NoEngine engine_;
  Guest guest_;
  serialpump::testutil::LogLines lines_;
  std::unique_ptr<serialpump::Manager> pumps_mgr_;
  Client c_;
  std::vector<std::string> guest_dials_;
  FakeServer::Peer peer_;
  base::Context run_ctx_ = base::Context::Background().WithCancel();
  std::jthread runner_;
};

TEST_F(TunnelTest, AStreamWithoutAFirstFrameIsClosedUnansweredAtTheDeadline) {
  c_.FirstFrameTimeout = 300ms;
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto s = peer_.conn->OpenStream(base::Context::Background());
  ASSERT_TRUE(s);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*s)->Write(std::string("\0\0", 2)));  // half a frame header, then nothing
  (*s)->SetReadDeadline(start + kWait);
  bool ended = false;
  EXPECT_EQ(ReadToEnd(**s, ended), "");
  EXPECT_TRUE(ended);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(TunnelTest, TCPChecksRefuseInOrder) {
  const std::string unreadable = NewVMID(), absent = NewVMID(), no_ip = NewVMID(),
                    vm = NewVMID();
  std::filesystem::create_directories(st_->VMDir(unreadable));
  std::ofstream(st_->VMDir(unreadable) + "/record.json") << "{not json";
  SaveVM(no_ip, "");
  SaveVM(vm, "10.77.1.9");
  c_.dialGuest = [this](const std::string& a) -> base::Result<std::unique_ptr<GuestConn>> {
    guest_dials_.push_back(a);
    return base::Fail("dial tcp 10.77.1.9:22: connect: Connection refused");
  };
  ASSERT_NO_FATAL_FAILURE(Connect());
  struct Case {
    std::string vm;
    uint32_t port;
    std::string want;
  } cases[] = {
      {unreadable, 80, "vm record unreadable on this host"},
      {"../../etc", 22, "vm record unreadable on this host"},
      {absent, 80, "vm not on this host"},
      {no_ip, 80, "vm has no address"},
      {vm, 80, "port not allowed"},
      {vm, 22, "dial tcp 10.77.1.9:22: connect: Connection refused"},
  };
  for (const auto& c : cases) {
    auto s = Open(TCPOpen(c.vm, c.port));
    ASSERT_TRUE(s);
    pb::AgentMessage m = Reply(*s);
    ASSERT_TRUE(m.has_tcp_opened()) << c.want;
    EXPECT_FALSE(m.tcp_opened().ok()) << c.want;
    EXPECT_EQ(m.tcp_opened().error(), c.want);
    bool ended = false;
    EXPECT_EQ(ReadToEnd(*s, ended), "") << c.want;  // nothing after the refusal
  }
  // Only the last case got as far as the dial, with the bridge address.
  EXPECT_EQ(guest_dials_, std::vector<std::string>{"10.77.1.9"});
}

TEST_F(TunnelTest, TCPTunnelCarriesBytesAndEndsBothWaysWhenTheGuestHangsUp) {
  const std::string vm = NewVMID();
  SaveVM(vm, "10.77.1.9");
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto s = Open(TCPOpen(vm, 22));
  ASSERT_TRUE(s);
  pb::AgentMessage m = Reply(*s);
  ASSERT_TRUE(m.has_tcp_opened());
  EXPECT_TRUE(m.tcp_opened().ok());
  EXPECT_EQ(m.tcp_opened().error(), "");
  EXPECT_EQ(guest_.Dialed(), std::vector<std::string>{"10.77.1.9"});

  const std::string hello = "SSH-2.0-test\r\n" + std::string(100000, 'x');
  ASSERT_TRUE(s->Write(hello));
  EXPECT_EQ(ReadUntil(*s, hello), hello);  // echoed by the guest, raw

  guest_.Hangup();
  bool ended = false;
  EXPECT_EQ(ReadToEnd(*s, ended), "");
  EXPECT_TRUE(ended);
  // Its reading was cancelled too: a write that cannot all be buffered fails.
  s->SetWriteDeadline(std::chrono::steady_clock::now() + kWait);
  auto w = s->Write(std::string(8 << 20, 'y'));
  ASSERT_FALSE(w);
  EXPECT_FALSE(base::Is(w.error(), transport::ErrTimeout)) << w.error().Text();
}

TEST_F(TunnelTest, ClosingTheTCPTunnelEndsTheGuestConnection) {
  const std::string vm = NewVMID();
  SaveVM(vm, "10.77.1.9");
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto s = Open(TCPOpen(vm, 22));
  ASSERT_TRUE(s);
  ASSERT_TRUE(Reply(*s).tcp_opened().ok());
  ASSERT_TRUE(s->Write("ping"));
  EXPECT_EQ(ReadUntil(*s, "ping"), "ping");
  s->CancelRead(0);
  ASSERT_TRUE(s->CloseWrite());
  EXPECT_TRUE(guest_.WaitEnded());
}

TEST_F(TunnelTest, ConsoleRefusalsComeAloneAndFirst) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::string vm = NewVMID();  // no pump
  auto s = Open(ConsoleOpen(vm));
  ASSERT_TRUE(s);
  pb::AgentMessage m = Reply(*s);  // the first frame is the refusal: no ok before it
  ASSERT_TRUE(m.has_console_opened());
  EXPECT_FALSE(m.console_opened().ok());
  EXPECT_EQ(m.console_opened().error(),
            "no console for vm \"" + vm + "\" (powered off, or not on this host?)");
  bool ended = false;
  EXPECT_EQ(ReadToEnd(*s, ended), "");
  EXPECT_TRUE(ended);
}

TEST_F(TunnelTest, AnAgentWithoutConsoleSaysSo) {
  c_.Console = nullptr;
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto s = Open(ConsoleOpen(NewVMID()));
  ASSERT_TRUE(s);
  pb::AgentMessage m = Reply(*s);
  ASSERT_TRUE(m.has_console_opened());
  EXPECT_FALSE(m.console_opened().ok());
  EXPECT_EQ(m.console_opened().error(), "console not supported by this agent");
  bool ended = false;
  EXPECT_EQ(ReadToEnd(*s, ended), "");
}

TEST_F(TunnelTest, AfterOkTheStreamCarriesOnlyConsoleBytes) {
  const std::string vm = NewVMID();
  auto d = NewDriver();
  d->Pumps = pumps_mgr_.get();
  ASSERT_GT(BootReady(*d, Spec(vm)), 0);
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto s = Open(ConsoleOpen(vm));
  ASSERT_TRUE(s);
  pb::AgentMessage m = Reply(*s);
  ASSERT_TRUE(m.has_console_opened());
  EXPECT_TRUE(m.console_opened().ok());
  EXPECT_EQ(m.console_opened().error(), "");

  const std::string banner = "tarno-fakehv serial console of VM " + vm + "\r\n";
  std::string got = ReadUntil(*s, banner);
  ASSERT_TRUE(s->Write("abc\n"));
  got += ReadUntil(*s, "abc\n");
  // The console ends with an error (its pump stops): nothing more is written.
  pumps_mgr_->Stop(vm);
  bool ended = false;
  got += ReadToEnd(*s, ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, banner + "abc\n");
}

TEST_F(TunnelTest, TheSessionEndsItsTunnelsBeforeItReturns) {
  const std::string vm = NewVMID();
  auto d = NewDriver();
  d->Pumps = pumps_mgr_.get();
  ASSERT_GT(BootReady(*d, Spec(vm)), 0);
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto s = Open(ConsoleOpen(vm));
  ASSERT_TRUE(s);
  ASSERT_TRUE(Reply(*s).console_opened().ok());
  ReadUntil(*s, "\r\n");

  peer_.conn->Close(0, "server restarting");
  FakeServer::Peer again = server_.Accept();  // the client came back
  ASSERT_TRUE(again.up);
  std::vector<std::string> lines = lines_.Lines();
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  int tunnel_end = at("console session ended");
  int session_end = at("sync session ended, retrying");
  ASSERT_GE(tunnel_end, 0);
  ASSERT_GE(session_end, 0);
  EXPECT_LT(tunnel_end, session_end);
  EXPECT_NE(lines[static_cast<size_t>(tunnel_end)].find("vm=" + vm), std::string::npos);
}

TEST_F(TunnelTest, AViewerThatStopsReadingIsDroppedAndItsTunnelEndsWhileAReaderGetsEveryByte) {
  const std::string vm = NewVMID();
  auto d = NewDriver();
  d->Pumps = pumps_mgr_.get();
  ASSERT_GT(BootReady(*d, Spec(vm)), 0);
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::string banner = "tarno-fakehv serial console of VM " + vm + "\r\n";
  auto reader = Open(ConsoleOpen(vm));
  auto slow = Open(ConsoleOpen(vm));
  ASSERT_TRUE(reader && slow);
  ASSERT_TRUE(Reply(*reader).console_opened().ok());
  ASSERT_TRUE(Reply(*slow).console_opened().ok());
  ASSERT_EQ(ReadUntil(*reader, banner), banner);

  // Output in bursts of 64 KiB (16 chunks, a quarter of a viewer's queue), each taken whole
  // by the reader before the next, so that only the viewer that reads nothing can fall 64
  // chunks behind. It takes the stream's window and send buffer (9 MiB) first; 12 MiB in
  // all leaves it far behind. (Past 8 MiB the unread stream holds half the connection's
  // window, and the transport may then hold the reader's credit back until its next
  // keep-alive, 10 s: slow, but every byte still comes.)
  const std::string cmd = "!flood 65536\n";
  const std::string burst = cmd + serialpump::testutil::Flood(65536);
  std::string want = banner, got = banner;
  char buf[65536];
  for (int i = 0; i < 192; i++) {
    ASSERT_TRUE(reader->Write(cmd));
    want += burst;
    while (got.size() < want.size()) {
      // A deadline per read, not for the whole flood: what is checked is that bytes keep
      // coming, and a slow build (the sanitizers) takes longer over 12 MiB.
      reader->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
      auto k = reader->Read(buf);
      ASSERT_TRUE(k) << i << ": " << k.error().Text();
      got.append(buf, *k);
    }
  }
  EXPECT_TRUE(got == want);

  // The viewer that read nothing was let go and its tunnel closed: what it holds is a
  // prefix of the output, then the end.
  std::string rest;
  slow->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
  for (;;) {
    auto k = slow->Read(buf);
    if (!k) break;
    rest.append(buf, *k);
  }
  EXPECT_GE(rest.size(), banner.size());
  EXPECT_LT(rest.size(), want.size());
  EXPECT_TRUE(rest == want.substr(0, rest.size()));
  // The reader is still attached.
  reader->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
  ASSERT_TRUE(reader->Write("still\n"));
  EXPECT_EQ(ReadUntil(*reader, "still\n"), "still\n");
}

TEST(GuestSSHTarget, BracketsIPv6) {
  EXPECT_EQ(GuestSSHTarget("10.77.1.9"), "10.77.1.9:22");
  EXPECT_EQ(GuestSSHTarget("fd00:77::5"), "[fd00:77::5]:22");
}

}  // namespace
}  // namespace tarno::agent::syncclient
