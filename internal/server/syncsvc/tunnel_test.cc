// Tunnels over the live connection, and upgrade offers riding in snapshots.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/server/syncsvc/testenv_testutil.h"
#include "internal/transport/framing.h"
#include "internal/transport/tls.h"

namespace tarno::server::syncsvc::testutil {
namespace {

using namespace std::chrono_literals;

// A TCP listener on loopback standing for the guest's port; one connection at a time.
class LocalPort {
 public:
  // The port is left at zero in the bind, so the kernel picks a free one and parallel test runs
  // don't collide; getsockname then reads back which port it was.
  LocalPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~LocalPort() { ::close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next connection, with a receive time-out so that a test never hangs on it.
  int Accept() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv{static_cast<time_t>(kWait.count()), 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return c;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Does a single recv of up to 256 bytes. End of stream and a failed receive both come back as an
// empty string.
std::string ReadSome(int fd) {
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A stream may hand over its bytes in pieces, so this reads on until at least `n` have arrived. It
// stops early on an error or end of stream, and the shorter result then fails the caller's
// comparison. The last piece may also carry the result past `n`.
std::string ReadTunnel(ConsoleStream& t, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    auto r = t.Read(std::span<char>(buf, sizeof buf));
    if (!r) break;
    out.append(buf, *r);
  }
  return out;
}

TEST_F(SyncTest, TCPTunnelCarriesBytesBothWaysAndClosesFromEitherEnd) {
  StartService();
  HostFixture h = NewHost();
  LocalPort guest;
  auto cfg = AgentConfig(h.credential);
  cfg.tcp_target = guest.Addr();
  Agent agent(cfg);
  // The first snapshot shows that the session is up. A tunnel opened before the connection is
  // registered would fail with ErrAgentOffline.
  ASSERT_TRUE(agent.NextSnapshot());
  const base::Context ctx = base::Context::Background();

  // Closed by the server's end: the guest side sees the end of its input.
  {
    // No VM "vm-1" was created: OpenStream passes the id on without looking it up, and the fake
    // agent's tunnels lead to the address in tcp_target.
    auto t = svc_->OpenTCP(ctx, h.host.ID, "vm-1", 22);
    ASSERT_TRUE(t) << t.error().Text();
    int c = guest.Accept();
    ASSERT_TRUE((*t)->Write("ping"));
    EXPECT_EQ(ReadSome(c), "ping");
    ASSERT_EQ(::send(c, "pong", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(ReadTunnel(**t, 4), "pong");
    (*t)->Close();
    EXPECT_EQ(ReadSome(c), "");  // end of stream, not the receive time-out
    EXPECT_NE(errno, EAGAIN);
    ::close(c);
  }
  // Closed by the guest's end: the tunnel reads the end of the stream.
  {
    auto t = svc_->OpenTCP(ctx, h.host.ID, "vm-1", 22);
    ASSERT_TRUE(t) << t.error().Text();
    int c = guest.Accept();
    ASSERT_EQ(::send(c, "hello", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ(ReadTunnel(**t, 5), "hello");
    ::close(c);
    char buf[8];
    // The five bytes of "hello" are already drained, so this read can only meet the end of the
    // stream, which Read reports as the error ErrEOF rather than as a success with zero bytes.
    auto r = (*t)->Read(std::span<char>(buf, sizeof buf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(transport::ErrEOF)) << r.error().Text();
    (*t)->Close();
  }
}

// Covers two different refusals. With no connection in the map, OpenStream returns ErrAgentOffline
// without a label; with a connected agent that answers ok=false, the text is built from the label
// and the agent's own reason.
TEST_F(SyncTest, TunnelRefusals) {
  StartService();
  HostFixture h = NewHost();
  const base::Context ctx = base::Context::Background();
  auto offline = svc_->OpenConsole(ctx, h.host.ID, "vm-1");
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().Is(ErrAgentOffline));
  EXPECT_EQ(offline.error().Text(), "agent not connected");

  Agent agent(AgentConfig(h.credential));  // no targets: refuses every tunnel
  ASSERT_TRUE(agent.NextSnapshot());
  auto console = svc_->OpenConsole(ctx, h.host.ID, "vm-1");
  ASSERT_FALSE(console);
  EXPECT_EQ(console.error().Text(), "console refused: console not supported by this agent");
  auto tcp = svc_->OpenTCP(ctx, h.host.ID, "vm-1", 22);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().Text(), "tcp refused: tcp not supported by this agent");
}

// An agent written out by hand, to answer tunnels the way a faulty agent would.
class RawAgent {
 public:
  // With kNothing the agent reads the request and never replies, which runs into the handshake
  // deadline. With kWrongKind it replies tcp_opened whatever was asked, which is a mismatch for a
  // console request.
  enum class Answer { kNothing, kWrongKind };

  // Follows the order of a session's opening: dial with the pinned key, open the upward stream,
  // send the hello with the credential, then let the thread take whatever streams the server
  // opens. If the dial fails, the test is marked failed and no thread is started.
  RawAgent(const std::string& addr, const std::string& pin, const std::string& cred, Answer a) {
    auto c = transport::Dial(base::Context::Background(), addr, transport::ClientTLS(pin),
                             transport::SyncQUICConfig());
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      return;
    }
    conn_ = *c;
    auto up = conn_->OpenStream(base::Context::Background());
    EXPECT_TRUE(up);
    up_ = *up;
    pb::AgentMessage hello;
    hello.mutable_hello()->set_credential(cred);
    EXPECT_TRUE(transport::WriteMsg(*up_, hello));
    // The first stream the server opens carries snapshots, and each later one is a tunnel request.
    // Just the first snapshot is read, as the sign that the hello was accepted; Admitted waits for
    // it.
    thread_ = std::thread([this, a] {
      auto down = conn_->AcceptStream(conn_->Context());
      if (!down) return;
      down_ = *down;
      {
        pb::ServerMessage snap;
        if (!transport::ReadMsg(*down_, snap, transport::DefaultMaxFrame)) return;
        std::lock_guard lk(mu_);
        admitted_ = true;
        cv_.notify_all();
      }
      for (;;) {
        auto s = conn_->AcceptStream(conn_->Context());
        if (!s) return;
        pb::ServerMessage open;
        if (!transport::ReadMsg(**s, open, transport::DefaultMaxFrame)) return;
        if (a == Answer::kWrongKind) {
          pb::AgentMessage reply;
          // Even ok=true doesn't help here, because OpenConsole's check looks at the kind of the
          // message before it takes the verdict.
          reply.mutable_tcp_opened()->set_ok(true);
          (void)transport::WriteMsg(**s, reply);
        }
        held_.push_back(*s);  // kept open, unanswered or answered wrongly
      }
    });
  }
  ~RawAgent() {
    // Closing comes before the join: the thread is usually blocked in AcceptStream, and the end of
    // the connection is what makes it return. Joining first would wait forever.
    if (conn_) conn_->Close(0, "");
    if (thread_.joinable()) thread_.join();
  }
  bool Admitted() {
    std::unique_lock lk(mu_);
    // The predicate makes this return at once if the snapshot arrived before the wait began;
    // otherwise it gives up after kWait and returns false.
    return cv_.wait_for(lk, kWait, [&] { return admitted_; });
  }

 private:
  std::shared_ptr<transport::Connection> conn_;
  std::shared_ptr<transport::Stream> up_, down_;
  std::vector<std::shared_ptr<transport::Stream>> held_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool admitted_ = false;
  std::thread thread_;
};

TEST_F(SyncTest, TunnelAnswerMissingOrOfWrongKind) {
  StartService();  // handshake_timeout 500ms
  const base::Context ctx = base::Context::Background();
  {
    HostFixture h = NewHost();
    RawAgent agent(ln_->Addr(), pin_, h.credential, RawAgent::Answer::kNothing);
    ASSERT_TRUE(agent.Admitted());
    auto t = svc_->OpenConsole(ctx, h.host.ID, "vm-1");
    ASSERT_FALSE(t);
    // The request was written, so the failure comes from reading the reply and carries that step's
    // prefix. The wrapped error still matches ErrDeadlineExceeded underneath it.
    EXPECT_EQ(t.error().Text(), "console reply: i/o timeout");
    EXPECT_TRUE(t.error().Is(base::ErrDeadlineExceeded));
  }
  {
    HostFixture h = NewHost();
    RawAgent agent(ln_->Addr(), pin_, h.credential, RawAgent::Answer::kWrongKind);
    ASSERT_TRUE(agent.Admitted());
    auto t = svc_->OpenConsole(ctx, h.host.ID, "vm-1");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "console refused: unexpected reply");
  }
}

// Follows an offer through its life: replaced by a newer one, repeated in snapshots, kept across
// reconnects with other versions, and dropped once a hello reports it. The fake clock moves only
// when advanced, so the age can be compared exactly.
TEST_F(SyncTest, UpgradeOfferRidesInEverySnapshotUntilHelloReportsIt) {
  base::FakeClock clock;
  options.clock = &clock;
  StartService();
  HostFixture h = NewHost();
  auto cfg = AgentConfig(h.credential);
  cfg.agent_version = "v0.0.9";
  auto agent = std::make_unique<Agent>(cfg);
  ASSERT_TRUE(agent->NextSnapshot());

  svc_->OfferAgentUpgrade(h.host.ID, "v0.1.0", "https://releases.test/a", "aa");
  clock.Advance(30s);
  svc_->OfferAgentUpgrade(h.host.ID, "v0.2.0", "https://releases.test/b", std::string(64, 'b'));
  clock.Advance(5s);
  auto pending = svc_->PendingAgentUpgrade(h.host.ID);
  EXPECT_TRUE(pending.found);
  EXPECT_EQ(pending.version, "v0.2.0");
  // The first offer was 35s old by now, but the second replaced it after 30s, so only the 5s since
  // then count.
  EXPECT_EQ(pending.age, 5s);
  for (int i = 0; i < 2; ++i) {
    // Each poke prompts another snapshot. Taking two shows that sending the offer once doesn't use
    // it up.
    hub_.Poke(h.host.ID);
    auto snap = agent->NextSnapshot();
    ASSERT_TRUE(snap);
    ASSERT_TRUE(snap->has_agent_upgrade());
    EXPECT_EQ(snap->agent_upgrade().version(), "v0.2.0");
    EXPECT_EQ(snap->agent_upgrade().url(), "https://releases.test/b");
    EXPECT_EQ(snap->agent_upgrade().sha256(), std::string(64, 'b'));
  }

  // Hellos with other versions, or this one written differently, keep the offer.
  for (std::string version : {"v0.1.0", "0.2.0"}) {
    // Destroying the old agent ends its session and waits for it, so the next one doesn't overlap
    // with it on the same host.
    agent.reset();
    cfg.agent_version = version;
    agent = std::make_unique<Agent>(cfg);
    auto snap = agent->NextSnapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->agent_upgrade().version(), "v0.2.0") << version;
  }
  agent.reset();
  cfg.agent_version = "v0.2.0";
  agent = std::make_unique<Agent>(cfg);
  auto snap = agent->NextSnapshot();
  ASSERT_TRUE(snap);
  // The very first snapshot must already lack the offer, which requires the hello's version to be
  // handled before that snapshot is filled in.
  EXPECT_FALSE(snap->has_agent_upgrade());
  pending = svc_->PendingAgentUpgrade(h.host.ID);
  EXPECT_FALSE(pending.found);
  EXPECT_EQ(pending.version, "");
  EXPECT_EQ(pending.age, base::Duration::zero());

  // ClearAgentUpgrade withdraws an offer directly, without waiting for the agent to reconnect with
  // the new version.
  svc_->OfferAgentUpgrade(h.host.ID, "v0.3.0", "u", "s");
  svc_->ClearAgentUpgrade(h.host.ID);
  EXPECT_FALSE(svc_->PendingAgentUpgrade(h.host.ID).found);
}

}  // namespace
}  // namespace tarno::server::syncsvc::testutil
