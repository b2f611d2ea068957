/*
 * Plays the server side of a sync session for tests. The constructor makes a certificate, its pin
 * and a loopback listener; accepting then yields a peer that holds the agent's connection, its
 * first stream and the Hello read from it. Tests open the down stream on that peer before sending
 * anything, since sending writes through it, and read reports from the agent's stream.
 */
#include "internal/agent/syncclient/fakeserver_testutil.h"

#include <gtest/gtest.h>

#include "internal/transport/cert.h"
#include "internal/transport/framing.h"

namespace tarno::agent::syncclient::testutil {
namespace {

base::Context Ctx(std::chrono::steady_clock::duration d = kWait) {
  return base::Context::Background().WithTimeout(d);
}

}  // namespace

void FakeServer::Peer::OpenDown() {
  auto s = conn->OpenStream(Ctx());
  ASSERT_TRUE(s) << s.error().Text();
  down = *s;
}

void FakeServer::Peer::Send(const pb::ServerMessage& m) {
  auto st = transport::WriteMsg(*down, m);
  ASSERT_TRUE(st) << st.error().Text();
}

void FakeServer::Peer::SendSnapshot(uint64_t epoch) {
  pb::ServerMessage m;
  m.mutable_snapshot()->set_epoch(epoch);
  pb::ExposureSpec* e = m.mutable_snapshot()->add_exposures();
  e->set_id("x1");
  e->set_host_port(30001);
  Send(m);
}

std::optional<pb::Report> FakeServer::Peer::NextReport(std::chrono::steady_clock::duration d) {
  // The deadline sits on the stream, so it is cleared after the read; otherwise it would also cut
  // off later reads.
  up->SetReadDeadline(std::chrono::steady_clock::now() + d);
  pb::AgentMessage m;
  auto st = transport::ReadMsg(*up, m, transport::DefaultMaxFrame);
  up->SetReadDeadline(std::nullopt);
  if (!st) return std::nullopt;
  EXPECT_TRUE(m.has_report());
  return m.report();
}

FakeServer::FakeServer() {
  // Static, so the servers of one process share one certificate and thus one pin.
  static const transport::ServerCert cert = *transport::GenerateServerCert();
  pin_ = *transport::CertFingerprint(cert.cert_pem);
  tls_ = *transport::ServerTLS(cert.cert_pem, cert.key_pem);
  ln_ = std::move(*transport::Listen("127.0.0.1:0", tls_, transport::SyncQUICConfig()));
}

FakeServer::Peer FakeServer::Accept(std::chrono::steady_clock::duration d) {
  Peer p;
  auto ctx = Ctx(d);
  auto c = ln_->Accept(ctx);
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return p;
  auto up = (*c)->AcceptStream(ctx);
  EXPECT_TRUE(up) << up.error().Text();
  if (!up) return p;
  pb::AgentMessage m;
  auto st = transport::ReadMsg(**up, m, transport::DefaultMaxFrame);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(m.has_hello());
  p.conn = *c;
  p.up = *up;
  p.hello = m.hello();
  return p;
}

}  // namespace tarno::agent::syncclient::testutil
