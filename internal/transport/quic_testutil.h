// Test helpers for the QUIC layer: a listener on loopback with a fresh certificate, and a
// connected client/server pair. Included by this package's tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/transport/cert.h"
#include "internal/transport/quic.h"

namespace tarno::transport::testutil {

// Bound on every wait in the tests; the events come much sooner.
inline constexpr std::chrono::seconds kWait{20};

inline base::Context Ctx(std::chrono::steady_clock::duration d = kWait) {
  return base::Context::Background().WithTimeout(d);
}

struct Pair {
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;
};

// Everything up to the clean end of the stream.
inline std::string ReadAll(Stream& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Text();
      return out;
    }
    out.append(buf, *n);
  }
}

class QuicFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cert = GenerateServerCert();
    ASSERT_TRUE(cert) << cert.error().Text();
    cert_ = new ServerCert(*cert);
    auto fp = CertFingerprint(cert->cert_pem);
    ASSERT_TRUE(fp);
    pin_ = new std::string(*fp);
  }

  static void TearDownTestSuite() {
    delete cert_;
    delete pin_;
    cert_ = nullptr;
    pin_ = nullptr;
  }

  void SetUp() override { Start(SyncQUICConfig()); }

  void Start(const QUICConfig& cfg) {
    auto tls = ServerTLS(cert_->cert_pem, cert_->key_pem);
    ASSERT_TRUE(tls) << tls.error().Text();
    server_tls_ = *tls;
    auto ln = Listen("127.0.0.1:0", server_tls_, cfg);
    ASSERT_TRUE(ln) << ln.error().Text();
    ln_ = std::move(*ln);
  }

  // Dials the listener (or `addr`, a relay in front of it) and accepts the connection.
  Pair Connect(const QUICConfig& cfg = SyncQUICConfig(), std::string addr = "") {
    auto ctx = Ctx();
    auto accepted = std::async(std::launch::async, [&] { return ln_->Accept(ctx); });
    auto c = Dial(ctx, addr.empty() ? ln_->Addr() : addr, ClientTLS(*pin_), cfg);
    auto s = accepted.get();
    EXPECT_TRUE(c) << c.error().Text();
    EXPECT_TRUE(s) << s.error().Text();
    if (!c || !s) return {};
    return {*c, *s};
  }

  inline static ServerCert* cert_ = nullptr;
  inline static std::string* pin_ = nullptr;
  ServerTLSConfig server_tls_;
  std::unique_ptr<Listener> ln_;
};

}  // namespace tarno::transport::testutil
