// Real QUIC over loopback: handshake and pin, ALPN, closes, streams, flow control, and a
// lossy relay between the ends.
#include "internal/transport/quic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "internal/pb/pb.h"
#include "internal/transport/cert.h"
#include "internal/transport/framing.h"
#include "internal/transport/quic_testutil.h"
#include "internal/transport/udprelay.h"

namespace tarno::transport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::Ctx;
using testutil::kWait;
using testutil::Pair;
using testutil::ReadAll;
using QuicTest = testutil::QuicFixture;

// Bytes that differ from position to position, so that a misplaced one shows.
std::string Pattern(size_t n, unsigned mul) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * mul + (i >> 12));
  return s;
}

// A frame body of nearly 4 MiB: one quarantined VM whose opaque spec is `payload`.
pb::AgentMessage BigMessage(const std::string& payload) {
  pb::AgentMessage m;
  auto* q = m.mutable_report()->add_quarantined();
  q->set_vm_id("vm");
  q->set_vmspec_json(payload);
  return m;
}

TEST_F(QuicTest, StreamCarriesBytesBothWaysAndEndsCleanly) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto ctx = Ctx();
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  ASSERT_TRUE((*cs)->Write("hello over quic"));
  ASSERT_TRUE((*cs)->CloseWrite());
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss) << ss.error().Text();
  EXPECT_EQ((*ss)->ID(), (*cs)->ID());
  EXPECT_EQ(ReadAll(**ss), "hello over quic");
  ASSERT_TRUE((*ss)->Write("and back"));
  ASSERT_TRUE((*ss)->CloseWrite());
  EXPECT_EQ(ReadAll(**cs), "and back");
  // After the end, reads keep saying so and writes are refused.
  char b[4];
  EXPECT_TRUE(Is((*cs)->Read(b).error(), ErrEOF));
  EXPECT_TRUE(Is((*cs)->Write("x").error(), ErrWriteClosed));
}

TEST_F(QuicTest, RefusedPinFailsTheDialWithTheCheckText) {
  struct Case {
    std::string name;
    std::string pin;
  };
  std::string upper = *pin_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  std::string other(64, 'a');
  for (const Case& tc : {Case{"other certificate", other}, Case{"upper case", upper}}) {
    SCOPED_TRACE(tc.name);
    auto c = Dial(Ctx(), ln_->Addr(), ClientTLS(tc.pin), SyncQUICConfig());
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Text(), HasSubstr(fmt::format(
                                      "server cert fingerprint mismatch: got {} want {}", *pin_,
                                      tc.pin)));
    EXPECT_TRUE(Is(c.error(), ErrPinMismatch));
  }
  // The handshake never completed on the server either.
  auto a = ln_->Accept(Ctx(300ms));
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), base::ErrDeadlineExceeded));
}

TEST_F(QuicTest, CheckPinTexts) {
  EXPECT_EQ(CheckPin({}, *pin_).error().Text(), "server presented no certificate");
  std::string der = "not really a certificate";
  std::string_view chain[] = {der};
  auto st = CheckPin(chain, "00");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("server cert fingerprint mismatch: got "));
  EXPECT_THAT(st.error().Text(), HasSubstr(" want 00"));
  EXPECT_TRUE(Is(st.error(), ErrPinMismatch));
  EXPECT_FALSE(Is(CheckPin({}, *pin_).error(), ErrPinMismatch));
}

TEST_F(QuicTest, HandshakeFailsWithoutTheCommonProtocol) {
  // A client offering another protocol to our server.
  auto tls = ClientTLS(*pin_);
  tls.alpn = {"other/1"};
  auto c = Dial(Ctx(), ln_->Addr(), tls, SyncQUICConfig());
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("application protocol"));

  // Our client against a server that speaks another protocol.
  auto other = server_tls_;
  other.alpn = {"other/1"};
  auto ln = Listen("127.0.0.1:0", other, SyncQUICConfig());
  ASSERT_TRUE(ln);
  auto c2 = Dial(Ctx(), (*ln)->Addr(), ClientTLS(*pin_), SyncQUICConfig());
  ASSERT_FALSE(c2);
  auto a = (*ln)->Accept(Ctx(300ms));
  EXPECT_FALSE(a);
}

TEST_F(QuicTest, ServerTLSRefusesAKeyOfAnotherCertificate) {
  auto other = GenerateServerCert();
  ASSERT_TRUE(other);
  EXPECT_FALSE(ServerTLS(cert_->cert_pem, other->key_pem));
  EXPECT_FALSE(ServerTLS("garbage", cert_->key_pem));
}

TEST_F(QuicTest, CloseCodeAndReasonReachThePeerAndEveryBlockedCall) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto ctx = Ctx();
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  ASSERT_TRUE((*cs)->Write("x"));
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss);

  // Calls blocked on the client: a read, an accept, a write into a full window.
  auto blocked_read = std::async(std::launch::async, [&] {
    char b[16];
    return (*cs)->Read(ctx, b);
  });
  auto blocked_accept = std::async(std::launch::async, [&] { return p.client->AcceptStream(ctx); });
  auto writer = p.client->OpenStream(ctx);
  ASSERT_TRUE(writer);
  auto blocked_write = std::async(std::launch::async, [&] {
    std::string chunk(1 << 20, 'w');
    for (;;) {
      if (auto st = (*writer)->Write(ctx, chunk); !st) return st;
    }
  });

  p.server->Close(CodeAuthRejected, "invalid host credential");
  p.server->Close(CodeSuperseded, "too late");  // the first close wins

  for (auto err : {blocked_read.get().error(), blocked_accept.get().error(),
                   blocked_write.get().error()}) {
    auto* app = err.As<ApplicationError>();
    ASSERT_NE(app, nullptr) << err.Text();
    EXPECT_EQ(app->code, CodeAuthRejected);
    EXPECT_EQ(app->reason, "invalid host credential");
    EXPECT_TRUE(app->remote);
    EXPECT_THAT(err.Text(), HasSubstr("invalid host credential"));
  }
  // The connection's context ends with the same error, and later calls fail alike.
  ASSERT_TRUE(p.client->Context().WaitFor(kWait));
  EXPECT_NE(p.client->Context().Err()->As<ApplicationError>(), nullptr);
  auto info = p.client->GetCloseInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, CloseInfo::Kind::kApplication);
  EXPECT_TRUE(info->remote);
  EXPECT_EQ(info->code, CodeAuthRejected);
  p.client->Close(5, "mine");  // the peer's close came first and stays
  EXPECT_EQ(p.client->GetCloseInfo()->code, CodeAuthRejected);
  auto later = p.client->OpenStream(ctx);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().As<ApplicationError>()->code, CodeAuthRejected);

  // On the closing end the local close is what calls see.
  auto sinfo = p.server->GetCloseInfo();
  ASSERT_TRUE(sinfo);
  EXPECT_FALSE(sinfo->remote);
  EXPECT_EQ(sinfo->code, CodeAuthRejected);
  char b[4];
  auto r = (*ss)->Read(b);
  ASSERT_TRUE(r);  // the byte that arrived before the close is still there
  r = (*ss)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<ApplicationError>()->code, CodeAuthRejected);
}

// A server that closes a connection the moment it accepts it (a refused credential, a
// session it cannot serve): the client's dial still gives a connection, which carries the
// server's code and reason, however late the dialing thread wakes after the handshake.
TEST_F(QuicTest, DialOfAConnectionClosedRightAfterTheHandshakeGivesItsClose) {
  constexpr int kDials = 60;
  std::thread closer([&] {
    for (int i = 0; i < kDials; ++i) {
      auto s = ln_->Accept(Ctx());
      if (!s) return;
      (*s)->Close(CodeAuthRejected, "invalid host credential");
    }
  });
  // Dialing threads that fight for the CPU with the ends' loops wake late.
  std::vector<std::future<void>> dials;
  for (int t = 0; t < 4; ++t) {
    dials.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < kDials / 4; ++i) {
        auto c = Dial(Ctx(), ln_->Addr(), ClientTLS(*pin_), SyncQUICConfig());
        ASSERT_TRUE(c) << c.error().Text();
        ASSERT_TRUE((*c)->Context().WaitFor(kWait));
        auto info = (*c)->GetCloseInfo();
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->remote);
        EXPECT_EQ(info->code, CodeAuthRejected);
        EXPECT_EQ(info->reason, "invalid host credential");
      }
    }));
  }
  for (auto& d : dials) d.get();
  closer.join();
}

TEST_F(QuicTest, ThreeHundredStreamsOneAfterAnother) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto ctx = Ctx(60s);
  std::thread echo([&] {
    for (int i = 0; i < 300; ++i) {
      auto s = p.server->AcceptStream(ctx);
      ASSERT_TRUE(s) << i << ": " << s.error().Text();
      std::string got = ReadAll(**s);
      ASSERT_TRUE((*s)->Write(got));
      ASSERT_TRUE((*s)->CloseWrite());
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto s = p.client->OpenStream(ctx);
    ASSERT_TRUE(s) << i << ": " << s.error().Text();
    std::string msg = fmt::format("stream number {}", i);
    ASSERT_TRUE((*s)->Write(msg));
    ASSERT_TRUE((*s)->CloseWrite());
    ASSERT_EQ(ReadAll(**s), msg);
  }
  echo.join();
}

TEST_F(QuicTest, AcceptsPeerStreamsInIdOrderBeyondTheConcurrentLimit) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto ctx = Ctx(60s);
  // More streams than the peer may have open at once: the opener waits for credit, which
  // comes back as the acceptor finishes streams.
  constexpr int kStreams = 250;
  std::thread opener([&] {
    std::vector<std::shared_ptr<Stream>> open;
    for (int i = 0; i < kStreams; ++i) {
      auto s = p.client->OpenStream(ctx);
      ASSERT_TRUE(s) << i << ": " << s.error().Text();
      ASSERT_TRUE((*s)->Write(std::to_string(i)));
      ASSERT_TRUE((*s)->CloseWrite());
      open.push_back(*s);
    }
    for (auto& s : open) EXPECT_EQ(ReadAll(*s), "");
  });
  int64_t last = -1;
  for (int i = 0; i < kStreams; ++i) {
    auto s = p.server->AcceptStream(ctx);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_GT((*s)->ID(), last);
    last = (*s)->ID();
    EXPECT_EQ(ReadAll(**s), std::to_string(i));
    ASSERT_TRUE((*s)->CloseWrite());
  }
  opener.join();
}

TEST_F(QuicTest, ReaderThatStopsStallsTheWriterUntilItReadsAgain) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto ctx = Ctx();
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  ASSERT_TRUE((*cs)->Write("s"));
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss);

  // Nobody reads on the server: the writer fills the window and its own buffer, then waits.
  const std::string chunk(64 << 10, 'd');
  uint64_t written = 1;
  for (;;) {
    (*cs)->SetWriteDeadline(std::chrono::steady_clock::now() + 1s);
    auto st = (*cs)->Write(chunk);
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrTimeout)) << st.error().Text();
      EXPECT_TRUE(Is(st.error(), base::ErrDeadlineExceeded));
      break;
    }
    written += chunk.size();
    ASSERT_LT(written, 64u << 20) << "the writer never stalled";
  }
  QUICConfig cfg = SyncQUICConfig();
  EXPECT_GE(written, cfg.stream_receive_window);
  EXPECT_LE(written, cfg.stream_receive_window + cfg.send_buffer + chunk.size());

  // Reading again lets the writer finish.
  (*cs)->SetWriteDeadline(std::nullopt);
  auto more = std::async(std::launch::async, [&] {
    for (int i = 0; i < 64; ++i) {
      if (auto st = (*cs)->Write(chunk); !st) return st;
    }
    return (*cs)->CloseWrite();
  });
  std::string got = ReadAll(**ss);
  ASSERT_TRUE(more.get());
  uint64_t after = 64 * chunk.size();
  EXPECT_GE(got.size(), written + after);
  EXPECT_LT(got.size(), written + after + chunk.size());
}

TEST_F(QuicTest, UnreadStreamHoldingHalfTheConnectionWindowDoesNotStallTheOthers) {
  // No keep-alive and no idle time-out: nothing but the readers' credit can move the
  // writer on, so credit that is never announced stalls it for good.
  QUICConfig cfg = SyncQUICConfig();
  cfg.keep_alive_period = 0s;
  cfg.max_idle_timeout = 0s;
  // The link's proportions (a stream may take half the connection's window), scaled down.
  ASSERT_EQ(cfg.stream_receive_window * 2, cfg.connection_receive_window);
  cfg.stream_receive_window = 1 << 20;
  cfg.connection_receive_window = 2 << 20;
  ln_.reset();
  Start(cfg);
  auto p = Connect(cfg);
  ASSERT_TRUE(p.client);
  auto ctx = Ctx();

  // Stream a: a whole stream window that nobody on the server reads yet.
  auto ca = p.client->OpenStream(ctx);
  ASSERT_TRUE(ca);
  const std::string held = Pattern(cfg.stream_receive_window, 7);
  auto wrote_a = std::async(std::launch::async, [&] { return (*ca)->Write(ctx, held); });
  auto sa = p.server->AcceptStream(ctx);
  ASSERT_TRUE(sa);

  // Stream b: twice the connection window, read as it comes.
  auto cb = p.client->OpenStream(ctx);
  ASSERT_TRUE(cb);
  const std::string flowing = Pattern(2 * cfg.connection_receive_window, 13);
  auto wrote_b = std::async(std::launch::async, [&] {
    if (auto st = (*cb)->Write(ctx, flowing); !st) return st;
    return (*cb)->CloseWrite();
  });
  auto sb = p.server->AcceptStream(ctx);
  ASSERT_TRUE(sb);
  std::string got;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = (*sb)->Read(ctx, buf);
    if (!n) {
      ASSERT_TRUE(Is(n.error(), ErrEOF))
          << n.error().Text() << " after " << got.size() << " of " << flowing.size();
      break;
    }
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == flowing);
  ASSERT_TRUE(wrote_b.get());

  // Stream a still holds its bytes, intact.
  ASSERT_TRUE(wrote_a.get());
  ASSERT_TRUE((*ca)->CloseWrite());
  EXPECT_TRUE(ReadAll(**sa) == held);
}

TEST_F(QuicTest, FourMiBFrameRoundTrips) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto ctx = Ctx();
  std::string payload = Pattern(DefaultMaxFrame - 64, 131);
  pb::AgentMessage big = BigMessage(payload);
  ASSERT_LE(big.ByteSizeLong(), DefaultMaxFrame);
  ASSERT_GT(big.ByteSizeLong(), DefaultMaxFrame - 128);

  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  auto sent = std::async(std::launch::async, [&] { return WriteMsg(**cs, big); });
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss);
  pb::AgentMessage got;
  ASSERT_TRUE(ReadMsg(**ss, got, DefaultMaxFrame));
  ASSERT_TRUE(sent.get());
  ASSERT_EQ(got.report().quarantined_size(), 1);
  EXPECT_TRUE(got.report().quarantined(0).vmspec_json() == payload);
}

// A large write is copied in pieces while the loop already sends the first ones. A close
// or a reset of the writing side that comes meanwhile, from another thread, must leave the
// stream as the calls' order says: the FIN after every byte Write took (never before one of
// them), a reset dropping what was not sent; the connection carries on either way.
TEST_F(QuicTest, LargeWriteRacingCloseOrCancelOfItsSide) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto ctx = Ctx();
  // A few pieces' worth: most of the write's time is its copy, where the race is.
  const std::string payload = Pattern(5 << 17, 29);
  enum class Race { kCloseWrite, kCancelWrite };
  for (Race race : {Race::kCloseWrite, Race::kCancelWrite}) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(::testing::Message() << (race == Race::kCloseWrite ? "close" : "cancel")
                                        << " round " << round);
      auto cs = p.client->OpenStream(ctx);
      ASSERT_TRUE(cs);
      ASSERT_TRUE((*cs)->Write("<"));  // the peer learns of the stream
      auto ss = p.server->AcceptStream(ctx);
      ASSERT_TRUE(ss);
      std::atomic<bool> go = false;
      auto wrote = std::async(std::launch::async, [&] {
        go = true;
        return (*cs)->Write(ctx, payload);
      });
      while (!go) {
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5 * round);
      while (std::chrono::steady_clock::now() < until) {
      }
      if (race == Race::kCloseWrite) {
        (void)(*cs)->CloseWrite();
      } else {
        (*cs)->CancelWrite(9);
      }
      std::string got;
      base::Status end;
      char buf[65536];
      for (;;) {
        auto n = (*ss)->Read(ctx, buf);
        if (!n) {
          end = base::Fail(n.error());
          break;
        }
        got.append(buf, *n);
      }
      const base::Status w = wrote.get();
      ASSERT_EQ(got.compare(0, std::string::npos, "<" + payload, 0, got.size()), 0)
          << "the peer got bytes that are no prefix of what was written";
      if (race == Race::kCloseWrite) {
        EXPECT_TRUE(Is(end.error(), ErrEOF)) << end.error().Text();
        if (w) {
          EXPECT_EQ(got.size(), payload.size() + 1) << "Write returned, its bytes cut off";
        } else {
          EXPECT_TRUE(Is(w.error(), ErrWriteClosed)) << w.error().Text();
        }
      } else {
        auto* se = end.error().As<StreamError>();
        ASSERT_NE(se, nullptr) << end.error().Text();
        EXPECT_EQ(se->code, 9u);
        if (!w) {
          ASSERT_NE(w.error().As<StreamError>(), nullptr) << w.error().Text();
          EXPECT_EQ(w.error().As<StreamError>()->code, 9u);
        }
      }
    }
  }
  // Nothing above upset the connection: a fresh stream still carries bytes.
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  ASSERT_TRUE((*cs)->Write("after"));
  ASSERT_TRUE((*cs)->CloseWrite());
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss);
  EXPECT_EQ(ReadAll(**ss), "after");
}

// Writers sharing a stream wait for each other's copies: every byte of every call arrives,
// none lost or doubled, however the large writes are cut into pieces on their way in.
TEST_F(QuicTest, ConcurrentLargeWritersOnOneStreamLoseNothing) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto ctx = Ctx();
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  constexpr int kWriters = 4;
  constexpr size_t kEach = (1 << 20) + 4321;
  std::vector<std::future<base::Status>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::async(std::launch::async, [&, i] {
      return (*cs)->Write(ctx, std::string(kEach, static_cast<char>('a' + i)));
    }));
  }
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss);
  auto got = std::async(std::launch::async, [&] { return ReadAll(**ss); });
  for (auto& w : writers) ASSERT_TRUE(w.get());
  ASSERT_TRUE((*cs)->CloseWrite());
  const std::string all = got.get();
  ASSERT_EQ(all.size(), kWriters * kEach);
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(std::count(all.begin(), all.end(), static_cast<char>('a' + i)),
              static_cast<std::ptrdiff_t>(kEach));
  }
}

TEST_F(QuicTest, ResetIsToldApartFromTheEnd) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto ctx = Ctx();
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  ASSERT_TRUE((*cs)->Write("partial"));
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss);
  (*cs)->CancelWrite(7);
  char b[64];
  base::Result<size_t> r;
  do {
    r = (*ss)->Read(b);
  } while (r);
  auto* se = r.error().As<StreamError>();
  ASSERT_NE(se, nullptr) << r.error().Text();
  EXPECT_EQ(se->code, 7u);
  EXPECT_TRUE(se->remote);
  EXPECT_FALSE(Is(r.error(), ErrEOF));
  auto w = (*cs)->Write("more");
  ASSERT_FALSE(w);
  ASSERT_NE(w.error().As<StreamError>(), nullptr);
  EXPECT_EQ(w.error().As<StreamError>()->code, 7u);
  EXPECT_FALSE(w.error().As<StreamError>()->remote);

  // Cancelling the read side stops the peer's writer; our own reads then fail too.
  auto cs2 = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs2);
  ASSERT_TRUE((*cs2)->Write("first"));
  auto ss2 = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss2);
  (*ss2)->CancelRead(5);
  std::string chunk(64 << 10, 'z');
  base::Status st;
  while ((st = (*cs2)->Write(ctx, chunk))) {
  }
  auto* se2 = st.error().As<StreamError>();
  ASSERT_NE(se2, nullptr) << st.error().Text();
  EXPECT_TRUE(se2->remote);
  auto r2 = (*ss2)->Read(b);
  ASSERT_FALSE(r2);
  ASSERT_NE(r2.error().As<StreamError>(), nullptr);
  EXPECT_EQ(r2.error().As<StreamError>()->code, 5u);
  EXPECT_FALSE(r2.error().As<StreamError>()->remote);
}

TEST_F(QuicTest, DeadlinesAndContextsEndBlockedCalls) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto ctx = Ctx();
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  char b[8];
  (*cs)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto r = (*cs)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  (*cs)->SetReadDeadline(std::nullopt);

  // A deadline set from another thread ends a read already blocked.
  auto blocked = std::async(std::launch::async, [&] { return (*cs)->Read(b); });
  (*cs)->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(Is(blocked.get().error(), ErrTimeout));
  (*cs)->SetReadDeadline(std::nullopt);

  auto cctx = base::Context::Background().WithCancel();
  auto blocked2 = std::async(std::launch::async, [&] { return (*cs)->Read(cctx, b); });
  cctx.Cancel();
  EXPECT_TRUE(Is(blocked2.get().error(), base::ErrCanceled));

  auto actx = base::Context::Background().WithCancel();
  auto accept = std::async(std::launch::async, [&] { return p.client->AcceptStream(actx); });
  actx.Cancel();
  EXPECT_TRUE(Is(accept.get().error(), base::ErrCanceled));

  // The connection is still fine.
  ASSERT_TRUE((*cs)->Write("ok"));
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss);
  auto n = (*ss)->Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(b, *n), "ok");
}

TEST_F(QuicTest, ListenerCloseEndsAccept) {
  auto blocked = std::async(std::launch::async, [&] { return ln_->Accept(Ctx()); });
  ln_->Close();
  EXPECT_TRUE(Is(blocked.get().error(), ErrListenerClosed));
  auto c = Dial(Ctx(5s), ln_->Addr(), ClientTLS(*pin_), SyncQUICConfig());
  EXPECT_FALSE(c);
}

TEST_F(QuicTest, IdleConnectionTimesOutUnlessKeptAlive) {
  QUICConfig idle;
  idle.max_idle_timeout = 300ms;
  ln_.reset();
  Start(idle);
  auto p = Connect(idle);
  ASSERT_TRUE(p.client);
  ASSERT_TRUE(p.client->Context().WaitFor(kWait));
  EXPECT_TRUE(Is(*p.client->Context().Err(), ErrIdleTimeout));
  ASSERT_TRUE(p.server->Context().WaitFor(kWait));
  EXPECT_TRUE(Is(*p.server->Context().Err(), ErrIdleTimeout));

  QUICConfig kept = idle;
  kept.keep_alive_period = 50ms;
  auto q = Connect(kept);
  ASSERT_TRUE(q.client);
  // Several idle time-outs pass without the connection ending.
  EXPECT_FALSE(q.client->Context().WaitFor(1s));
  EXPECT_FALSE(q.client->GetCloseInfo());
}

TEST_F(QuicTest, DroppingTheLastHandleClosesTheConnection) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto server = p.server;
  p = {};
  ASSERT_TRUE(server->Context().WaitFor(kWait));
  auto info = server->GetCloseInfo();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->remote);
  EXPECT_EQ(info->code, 0u);
}

TEST_F(QuicTest, DialGivesUpWithItsContext) {
  // A port where nobody answers: the handshake cannot finish.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  auto c = Dial(Ctx(200ms), fmt::format("127.0.0.1:{}", ntohs(sin.sin_port)), ClientTLS(*pin_),
                SyncQUICConfig());
  close(fd);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), base::ErrDeadlineExceeded)) << c.error().Text();
}

// Raw datagrams to the listener and what comes back, for the packets no connection owns.
class RawPeer {
 public:
  explicit RawPeer(const std::string& listener) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto colon = listener.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(listener.substr(colon + 1))));
    inet_pton(AF_INET, listener.substr(0, colon).c_str(), &to.sin_addr);
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { close(fd_); }
  std::string Exchange(const std::string& pkt) {
    send(fd_, pkt.data(), pkt.size(), 0);
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
};

TEST_F(QuicTest, UnknownVersionGetsVersionNegotiation) {
  // A long-header Initial of a version nobody speaks, padded as a client's first datagram.
  std::string pkt = "\xc0";
  pkt += std::string("\x1a\x2a\x3a\x4a", 4);
  pkt += '\x08' + std::string("DCID0001") + '\x08' + std::string("SCID0001");
  pkt.resize(1200, '\0');
  RawPeer peer(ln_->Addr());
  std::string vn = peer.Exchange(pkt);
  ASSERT_GE(vn.size(), 1u + 4 + 1 + 8 + 1 + 8 + 4);
  EXPECT_TRUE(static_cast<uint8_t>(vn[0]) & 0x80);
  EXPECT_EQ(vn.substr(1, 4), std::string(4, '\0'));  // version 0: version negotiation
  EXPECT_EQ(vn.substr(6, 8), "SCID0001");            // addressed back to the sender
  EXPECT_EQ(vn.substr(15, 8), "DCID0001");
  EXPECT_NE(vn.substr(23).find(std::string("\x00\x00\x00\x01", 4)), std::string::npos);
}

TEST_F(QuicTest, UnknownConnectionGetsStatelessReset) {
  // A short-header packet for a connection the listener does not know.
  std::string pkt = "\x40";
  pkt += std::string(16, 'c');
  pkt.resize(100, 'p');
  RawPeer peer(ln_->Addr());
  std::string reset = peer.Exchange(pkt);
  ASSERT_FALSE(reset.empty());
  EXPECT_LT(reset.size(), pkt.size());  // never as large as what provoked it
  EXPECT_GE(reset.size(), 21u);
  EXPECT_EQ(static_cast<uint8_t>(reset[0]) & 0xc0, 0x40);  // looks like a short header
}

TEST_F(QuicTest, SurvivesAChangeOfTheClientAddress) {
  UdpRelay::Options clean;
  clean.loss = 0;
  clean.delay = std::chrono::microseconds(0);
  clean.reorder = 0;
  auto relay = UdpRelay::Start(ln_->Addr(), clean);
  ASSERT_TRUE(relay);
  auto p = Connect(SyncQUICConfig(), (*relay)->Addr());
  ASSERT_TRUE(p.client);
  auto ctx = Ctx();
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  std::string half = Pattern(1 << 20, 3);
  ASSERT_TRUE((*cs)->Write(half));
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss);
  std::string got(half.size(), '\0');
  ASSERT_TRUE(ReadFull(**ss, got));
  (*relay)->Rebind();  // a NAT forgot the mapping: the server sees a new address
  ASSERT_TRUE((*cs)->Write(half));
  ASSERT_TRUE((*cs)->CloseWrite());
  EXPECT_TRUE(ReadAll(**ss) == half);
  ASSERT_TRUE((*ss)->Write("still here"));
  ASSERT_TRUE((*ss)->CloseWrite());
  EXPECT_EQ(ReadAll(**cs), "still here");
}

class LossyQuicTest : public QuicTest {
 protected:
  void SetUp() override {
    QuicTest::SetUp();
    UdpRelay::Options opts;
    opts.loss = 0.05;
    opts.delay = 20ms;
    opts.reorder = 0.05;
    opts.reorder_delay = 5ms;
    opts.seed = 42;
    auto r = UdpRelay::Start(ln_->Addr(), opts);
    ASSERT_TRUE(r) << r.error().Text();
    relay_ = std::move(*r);
  }
  std::unique_ptr<UdpRelay> relay_;
};

TEST_F(LossyQuicTest, FourMiBFrameArrivesIntact) {
  auto p = Connect(SyncQUICConfig(), relay_->Addr());
  ASSERT_TRUE(p.client);
  auto ctx = Ctx(120s);
  std::string payload = Pattern(DefaultMaxFrame - 64, 7);
  pb::AgentMessage big = BigMessage(payload);
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  auto sent = std::async(std::launch::async, [&] { return WriteMsg(**cs, big); });
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss) << ss.error().Text();
  pb::AgentMessage got;
  ASSERT_TRUE(ReadMsg(**ss, got, DefaultMaxFrame));
  ASSERT_TRUE(sent.get());
  ASSERT_EQ(got.report().quarantined_size(), 1);
  EXPECT_TRUE(got.report().quarantined(0).vmspec_json() == payload);
  EXPECT_GT(relay_->Dropped(), 0u);
}

TEST_F(LossyQuicTest, TenMegabyteStreamKeepsItsOrder) {
  auto p = Connect(SyncQUICConfig(), relay_->Addr());
  ASSERT_TRUE(p.client);
  auto ctx = Ctx(240s);
  constexpr size_t kTotal = 10'000'000;
  auto byte_at = [](size_t i) { return static_cast<char>((i * 2654435761u) >> 13); };
  auto cs = p.client->OpenStream(ctx);
  ASSERT_TRUE(cs);
  auto writer = std::async(std::launch::async, [&]() -> base::Status {
    std::string chunk;
    for (size_t off = 0; off < kTotal; off += chunk.size()) {
      chunk.resize(std::min<size_t>(100'000, kTotal - off));
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(off + i);
      if (auto st = (*cs)->Write(ctx, chunk); !st) return st;
    }
    return (*cs)->CloseWrite();
  });
  auto ss = p.server->AcceptStream(ctx);
  ASSERT_TRUE(ss);
  size_t off = 0;
  size_t first_bad = SIZE_MAX;
  char buf[32768];
  for (;;) {
    auto n = (*ss)->Read(ctx, buf);
    if (!n) {
      ASSERT_TRUE(Is(n.error(), ErrEOF)) << n.error().Text();
      break;
    }
    for (size_t i = 0; i < *n && first_bad == SIZE_MAX; ++i) {
      if (buf[i] != byte_at(off + i)) first_bad = off + i;
    }
    off += *n;
  }
  ASSERT_TRUE(writer.get());
  EXPECT_EQ(off, kTotal);
  EXPECT_EQ(first_bad, SIZE_MAX);
  EXPECT_GT(relay_->Dropped(), 0u);
}

}  // namespace
}  // namespace tarno::transport
