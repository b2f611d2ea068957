// What a listener holds for peers it does not know yet: half-open handshakes shed oldest
// first, Retry once many are open, stateless resets by the thousand, and a listener on
// every interface of both families. And what it keeps of a peer once the handshake is
// done: no TLS session, so a TLS message after the handshake ends that one connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/transport/quic.h"
#include "internal/transport/quic_testutil.h"
#include "internal/transport/quic_internal.h"

namespace tarno::transport {
namespace {

using namespace std::chrono_literals;
using testutil::Ctx;
using testutil::kWait;
using QuicAdmissionTest = testutil::QuicFixture;

// A UDP socket of the test's own that sends raw datagrams to the listener and sorts out
// what comes back, on a thread of its own.
class AdmissionPeer {
 public:
  explicit AdmissionPeer(const std::string& listener) {
    auto to = detail::ResolveUDP(listener, false);
    EXPECT_TRUE(to) << to.error().Text();
    fd_ = socket(to->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    connect(fd_, to->sa(), to->len);
    reader_ = std::thread([this] { Read(); });
  }
  ~AdmissionPeer() {
    stop_ = true;
    reader_.join();
    close(fd_);
  }

  void Send(const std::string& pkt) { send(fd_, pkt.data(), pkt.size(), 0); }

  // Waits until at least `n` datagrams came back; false at the deadline.
  bool WaitReplies(size_t n, std::chrono::milliseconds within = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return replies_ >= n; });
  }
  size_t Replies() {
    std::lock_guard lk(mu_);
    return replies_;
  }
  size_t Retries() {
    std::lock_guard lk(mu_);
    return retries_;
  }
  // Connections the listener made state for: the distinct destinations of its Initials.
  size_t ServerInitials() {
    std::lock_guard lk(mu_);
    return server_ids_.size();
  }
  bool WaitServerInitials(size_t n, std::chrono::milliseconds within = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return server_ids_.size() >= n; });
  }
  // Waits until the listener answered the client id `client` under `n` ids of its own: one
  // connection state after another for the same client.
  bool WaitServerIdsFor(const std::string& client, size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] {
      auto it = server_ids_.find(client);
      return it != server_ids_.end() && it->second.size() >= n;
    });
  }
  std::vector<std::string> Datagrams() {
    std::lock_guard lk(mu_);
    return datagrams_;
  }

 private:
  void Read() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      std::string d(buf, static_cast<size_t>(n));
      std::lock_guard lk(mu_);
      ++replies_;
      const auto first = static_cast<uint8_t>(d[0]);
      if ((first & 0x80) != 0 && d.size() > 6) {
        const int type = (first >> 4) & 0x3;  // long header: 0 Initial, 3 Retry
        const size_t dcid_len = static_cast<uint8_t>(d[5]);
        if (type == 3) ++retries_;
        if (type == 0 && d.size() > 7 + dcid_len) {
          const size_t scid_len = static_cast<uint8_t>(d[6 + dcid_len]);
          server_ids_[d.substr(6, dcid_len)].insert(d.substr(7 + dcid_len, scid_len));
        }
      }
      if (datagrams_.size() < 10000) datagrams_.push_back(std::move(d));
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t replies_ = 0, retries_ = 0;
  std::map<std::string, std::set<std::string>> server_ids_;  // client id -> server ids
  std::vector<std::string> datagrams_;
  std::thread reader_;
};

// Real client Initials (a ClientHello each, under a connection id of its own) that no one
// will ever follow up: what a flood of forged first packets looks like to the listener.
std::vector<std::string> ForgedInitials(size_t n, const std::string& listener,
                                        const std::string& pin) {
  auto remote = detail::ResolveUDP(listener, false);
  auto local = detail::ResolveUDP("127.0.0.1:9", false);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    detail::ConnCore c(false, SyncQUICConfig());
    if (!c.InitClient(*local, *remote, ClientTLS(pin))) break;
    detail::TxQueue tx;
    (void)c.Step(detail::Now(), tx);
    if (tx.batches().empty()) break;
    const auto& b = tx.batches().front();
    out.emplace_back(reinterpret_cast<const char*>(tx.data() + b.off), b.segment);
  }
  EXPECT_EQ(out.size(), n);
  return out;
}

// The source connection id of a long-header packet.
std::string SourceId(const std::string& pkt) {
  const size_t dcid_len = static_cast<uint8_t>(pkt[5]);
  const size_t scid_len = static_cast<uint8_t>(pkt[6 + dcid_len]);
  return pkt.substr(7 + dcid_len, scid_len);
}

// Dials and accepts `n` connections one after another; how many made it both ways.
int DialMany(Listener& ln, const std::string& pin, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto ctx = Ctx(10s);
    auto accepted = std::async(std::launch::async, [&] { return ln.Accept(ctx); });
    auto c = Dial(ctx, ln.Addr(), ClientTLS(pin), SyncQUICConfig());
    auto s = accepted.get();
    EXPECT_TRUE(c) << c.error().Text();
    ok += (c && s) ? 1 : 0;
  }
  return ok;
}

TEST_F(QuicAdmissionTest, ForgedInitialFloodDoesNotStopRealDialsOnceRetryIsOn) {
  QUICConfig cfg = SyncQUICConfig();
  cfg.retry_threshold = 16;
  cfg.max_handshakes = 64;
  cfg.handshake_timeout = 120s;  // forged handshakes stay open for the whole test
  ln_.reset();
  Start(cfg);
  const auto forged = ForgedInitials(400, ln_->Addr(), *pin_);
  AdmissionPeer flood(ln_->Addr());

  // The flood goes on, a couple of packets a millisecond, for as long as the real dials
  // take.
  std::atomic<bool> dials_done{false};
  std::thread flooder([&] {
    for (size_t i = 0; !dials_done; ++i) {
      flood.Send(forged[i % forged.size()]);
      if (i % 2 == 1) std::this_thread::sleep_for(1ms);
    }
  });
  // Past the threshold before the first real dial.
  ASSERT_TRUE(flood.WaitReplies(cfg.retry_threshold + 20));
  const int ok = DialMany(*ln_, *pin_, 9);
  dials_done = true;
  flooder.join();

  EXPECT_EQ(ok, 9);
  EXPECT_GT(flood.Retries(), 0u);
  // Only the handshakes below the threshold ever held state; every later forged Initial
  // was answered with a Retry alone.
  EXPECT_LE(flood.ServerInitials(), cfg.retry_threshold);
}

TEST_F(QuicAdmissionTest, EveryClientSentARetryStillConnects) {
  QUICConfig cfg = SyncQUICConfig();
  cfg.retry_threshold = 0;
  ln_.reset();
  Start(cfg);
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto ctx = Ctx();
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  ASSERT_TRUE((*cs)->Write("after a retry"));
  ASSERT_TRUE((*cs)->CloseWrite());
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss);
  EXPECT_EQ(testutil::ReadAll(**ss), "after a retry");
}

TEST_F(QuicAdmissionTest, AbandonedHandshakesBeyondTheCapGiveWayToNewOnes) {
  QUICConfig cfg = SyncQUICConfig();
  cfg.retry_threshold = SIZE_MAX;  // every Initial gets state
  cfg.max_handshakes = 8;
  cfg.handshake_timeout = 120s;
  ln_.reset();
  Start(cfg);
  const auto forged = ForgedInitials(100, ln_->Addr(), *pin_);
  AdmissionPeer flood(ln_->Addr());
  // One at a time, so that each is answered before the next arrives: every one is taken
  // up, none refused, though only 8 are held at once.
  for (size_t i = 0; i < forged.size(); ++i) {
    flood.Send(forged[i]);
    ASSERT_TRUE(flood.WaitServerInitials(i + 1)) << "Initial " << i << " was not taken up";
  }
  for (const auto& d : flood.Datagrams()) {
    // A refusal would be a short Initial (long header) with a CONNECTION_CLOSE where a
    // first flight fills the packet. The flight may end in a short-header packet of its own
    // (the connection window's MAX_DATA), which is no refusal.
    ASSERT_FALSE(d.empty());
    if ((static_cast<uint8_t>(d[0]) & 0x80) == 0) continue;
    EXPECT_GT(d.size(), 200u) << "a handshake was refused instead of the oldest dropped";
  }
  // The first one was dropped to make room: sent again, it starts a new connection.
  flood.Send(forged.front());
  EXPECT_TRUE(flood.WaitServerIdsFor(SourceId(forged.front()), 2));
  EXPECT_EQ(DialMany(*ln_, *pin_, 3), 3);
}

TEST_F(QuicAdmissionTest, UnknownConnectionsGetThousandsOfResetsASecond) {
  AdmissionPeer peer(ln_->Addr());
  constexpr size_t kPackets = 1000, kBatch = 50;
  for (size_t i = 0; i < kPackets; i += kBatch) {
    for (size_t j = i; j < i + kBatch; ++j) {
      std::string pkt = "\x40";
      pkt += fmt::format("{:016x}", j);  // a 16-byte connection id nobody has
      pkt.resize(100, 'p');
      peer.Send(pkt);
    }
    // Batches keep the socket buffers far from full: nothing is lost on loopback.
    ASSERT_TRUE(peer.WaitReplies(i + kBatch, 5s)) << "resets stopped after " << peer.Replies();
  }
  for (const auto& r : peer.Datagrams()) {
    EXPECT_LT(r.size(), 100u);  // never as large as what provoked it
    EXPECT_EQ(static_cast<uint8_t>(r[0]) & 0xc0, 0x40);
  }
}

TEST_F(QuicAdmissionTest, ListenerWithoutHostTakesIPv4AndIPv6) {
  int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 on this machine";
  close(probe);
  ln_.reset();
  auto ln = Listen(":0", server_tls_, SyncQUICConfig());
  ASSERT_TRUE(ln) << ln.error().Text();
  ln_ = std::move(*ln);
  const std::string addr = ln_->Addr();
  ASSERT_EQ(addr.rfind("[::]:", 0), 0u) << addr;
  const std::string port = addr.substr(addr.rfind(':') + 1);
  EXPECT_NE(port, "0");
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    auto ctx = Ctx();
    auto accepted = std::async(std::launch::async, [&] { return ln_->Accept(ctx); });
    auto c = Dial(ctx, host + ":" + port, ClientTLS(*pin_), SyncQUICConfig());
    ASSERT_TRUE(c) << host << ": " << c.error().Text();
    auto s = accepted.get();
    ASSERT_TRUE(s) << host;
    auto cs = (*c)->OpenStream(ctx);
    ASSERT_TRUE(cs);
    ASSERT_TRUE((*cs)->Write("hello from " + host));
    ASSERT_TRUE((*cs)->CloseWrite());
    auto ss = (*s)->AcceptStream(ctx);
    ASSERT_TRUE(ss);
    EXPECT_EQ(testutil::ReadAll(**ss), "hello from " + host);
    ASSERT_TRUE((*ss)->Write("back to " + host));
    ASSERT_TRUE((*ss)->CloseWrite());
    EXPECT_EQ(testutil::ReadAll(**cs), "back to " + host);
  }
}

TEST_F(QuicAdmissionTest, TakenPortFailsWithOneMentionOfTheAddress) {
  auto second = Listen(ln_->Addr(), server_tls_, SyncQUICConfig());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text().rfind("bind " + ln_->Addr() + ": ", 0), 0u)
      << second.error().Text();
}

// QUIC forbids TLS messages after the handshake (KeyUpdate included); the server, whose
// TLS session is gone by then, closes with unexpected_message, and the connection beside
// it carries on.
TEST_F(QuicAdmissionTest, TLSMessageAfterHandshakeEndsOnlyThatConnection) {
  testutil::Pair other = Connect();
  ASSERT_TRUE(other.client);
  auto remote = detail::ResolveUDP(ln_->Addr(), false);
  ASSERT_TRUE(remote) << remote.error().Text();
  auto accepted = std::async(std::launch::async, [&] { return ln_->Accept(Ctx()); });
  auto dialed = detail::Endpoint::NewDialer(*remote, ClientTLS(*pin_), SyncQUICConfig());
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto [ep, c] = *dialed;
  auto server = accepted.get();
  ASSERT_TRUE(server) << server.error().Text();

  // A KeyUpdate (type 24, one byte: no update requested) in 1-RTT CRYPTO frames. The
  // library sends from this buffer until it is acknowledged.
  static const uint8_t kKeyUpdate[] = {24, 0, 0, 1, 0};
  {
    std::unique_lock lk(c->mu);
    ASSERT_TRUE(c->cv.wait_for(lk, kWait, [&] { return c->state != detail::ConnCore::State::kHandshake; }));
    ASSERT_EQ(ngtcp2_conn_submit_crypto_data(c->conn, NGTCP2_CRYPTO_LEVEL_APPLICATION, kKeyUpdate,
                                             sizeof kKeyUpdate),
              0);
    c->WantStep();
  }
  ep->Wake(c);

  ASSERT_TRUE((*server)->Context().WaitFor(kWait));
  auto info = (*server)->GetCloseInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, CloseInfo::Kind::kTransport);
  EXPECT_FALSE(info->remote);
  EXPECT_EQ(info->code, NGTCP2_CRYPTO_ERROR | GNUTLS_A_UNEXPECTED_MESSAGE);
  ASSERT_TRUE(c->ctx.WaitFor(kWait));
  auto seen = c->GetCloseInfo();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->remote);
  EXPECT_EQ(seen->code, NGTCP2_CRYPTO_ERROR | GNUTLS_A_UNEXPECTED_MESSAGE);

  // The other connection still carries data both ways.
  auto cs = other.client->OpenStream(Ctx());
  ASSERT_TRUE(cs) << cs.error().Text();
  ASSERT_TRUE((*cs)->Write("ping"));
  auto ss = other.server->AcceptStream(Ctx());
  ASSERT_TRUE(ss) << ss.error().Text();
  char buf[4];
  auto n = (*ss)->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "ping");
  EXPECT_FALSE(other.server->GetCloseInfo());
}

}  // namespace
}  // namespace tarno::transport
