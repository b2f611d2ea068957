// The cap on connections without Hello, over real QUIC connections on loopback.
#include "internal/server/syncsvc/pending.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/transport/cert.h"
#include "internal/transport/tls.h"

namespace tarno::server::syncsvc {
namespace {

using namespace std::chrono_literals;

TEST(PendingHellosTest, ShedsTheOldestBeyondTheCapAndForgetsRemovedOnes) {
  auto cert = transport::GenerateServerCert();
  ASSERT_TRUE(cert);
  auto pin = transport::CertFingerprint(cert->cert_pem);
  auto tls = transport::ServerTLS(cert->cert_pem, cert->key_pem);
  ASSERT_TRUE(pin && tls);
  auto ln = transport::Listen("127.0.0.1:0", *tls, transport::SyncQUICConfig());
  ASSERT_TRUE(ln);
  std::vector<std::shared_ptr<transport::Connection>> clients, conns;
  for (int i = 0; i < 4; ++i) {
    auto ctx = base::Context::Background().WithTimeout(20s);
    auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(ctx); });
    auto c = transport::Dial(ctx, (*ln)->Addr(), transport::ClientTLS(*pin),
                             transport::SyncQUICConfig());
    ASSERT_TRUE(c) << c.error().Text();
    auto s = accepted.get();
    ASSERT_TRUE(s);
    clients.push_back(*c);
    conns.push_back(*s);
  }

  PendingHellos pending(2);
  auto a0 = pending.Add(conns[0]);
  auto a1 = pending.Add(conns[1]);
  EXPECT_FALSE(a0.shed);
  EXPECT_FALSE(a1.shed);
  auto a2 = pending.Add(conns[2]);
  EXPECT_EQ(a2.shed, conns[0]);       // full: the oldest goes
  EXPECT_TRUE(pending.Remove(a1.ticket));  // its first frame came: no longer pending
  auto a3 = pending.Add(conns[3]);
  EXPECT_FALSE(a3.shed);              // that made room
  auto again = pending.Add(conns[1]);
  EXPECT_EQ(again.shed, conns[2]);    // the oldest still pending
  EXPECT_FALSE(pending.Remove(a0.ticket));  // shed before: its session learns so
  EXPECT_FALSE(pending.Remove(a2.ticket));
  EXPECT_FALSE(pending.Remove(a1.ticket));  // removed twice
  EXPECT_TRUE(pending.Remove(a3.ticket));
  EXPECT_TRUE(pending.Remove(again.ticket));
}

}  // namespace
}  // namespace tarno::server::syncsvc
