// The gate on loopback against the SSH server package's test client: the authentication
// order and texts, the refusal table for tunnels, audit events, copying through a tunnel,
// the channel cap, and shedding of idle connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/server/sshgate/gate_testutil.h"
#include "internal/server/sshgate/sshgate.h"
#include "internal/server/sshserver/client_testutil.h"
#include "internal/server/sshserver/keys_testutil.h"

namespace tarno::server::sshgate {
namespace {

using sshserver::OpenFailure;
using sshserver::OpenRefusal;
using sshserver::testutil::AuthAttempt;
using sshserver::testutil::AuthResult;
using sshserver::testutil::Client;
using sshserver::testutil::ClientOptions;
using sshserver::testutil::NewKey;
using sshserver::testutil::TestCA;
using sshserver::testutil::UserTemplate;
using testutil::AuditEvent;
using testutil::GateServer;
using testutil::World;
using Detail = std::map<std::string, std::string>;

base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::seconds(30)); }

class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    world_.AddCA(acme_ca_.Public(), "acme");
    world_.AddCA(other_ca_.Public(), "other");
    world_.AddVM("acme", "web", {"host-1", "vm-web"});
    world_.AddVM("acme", "db", {"host-2", "vm-db"});
    world_.AddVM("acme", "locked", {"host-1", "vm-locked"}, /*authorized=*/false);
    world_.AddVM("other", "web", {"host-1", "vm-other-web"});
    world_.SetOffline("host-2");
  }

  Deps MakeDeps() { return world_.MakeDeps(host_ca_.HostKey("127.0.0.1", "tarno-gate")); }

  ClientOptions ClientOpts() {
    ClientOptions o;
    o.host_ca = host_ca_.Public();
    o.host_principal = "127.0.0.1";
    return o;
  }

  // A user certificate of `ca` with `tmpl`'s fields.
  static sshkey::Signer Cert(const TestCA& ca, sshkey::Certificate tmpl = UserTemplate()) {
    return ca.UserCert(NewKey(), std::move(tmpl));
  }

  TestCA host_ca_;
  TestCA acme_ca_;
  TestCA other_ca_;
  World world_;
};

// Each refused credential: one connection, one signed attempt, then the client leaves; the
// audit row carries the refusal as the handshake error.
TEST_F(GateTest, AuthenticationRefusalsInOrder) {
  GateServer gs(MakeDeps());
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          base::SystemClock().Now().time_since_epoch())
          .count());
  TestCA stranger;
  sshkey::Certificate no_principals = UserTemplate();
  no_principals.principals.clear();
  sshkey::Certificate revoked = UserTemplate();
  revoked.serial = 77;
  world_.Revoke("acme", 77);
  sshkey::Certificate forced = UserTemplate();
  forced.critical_options = {sshkey::StringOption("force-command", "/bin/true")};
  sshkey::Certificate later = UserTemplate();
  later.valid_after = now + 3600;
  sshkey::Certificate expired = UserTemplate();
  expired.valid_before = now - 60;
  sshkey::Certificate foreign_net = UserTemplate();
  foreign_net.critical_options = {sshkey::StringOption("source-address", "192.0.2.0/24")};
  // The host certificate's CA is registered too, so only its type refuses it.
  TestCA host_issuer;
  world_.AddCA(host_issuer.Public(), "acme");
  const sshkey::Signer own = NewKey();
  const sshkey::Signer good = acme_ca_.UserCert(own);
  auto spoiled = own.WithCertificate(
      sshserver::testutil::SpoilSignature(good.Public()));
  ASSERT_TRUE(spoiled);

  struct Case {
    std::string name;
    sshkey::Signer key;
    std::string reason;
  } cases[] = {
      {"plain key", NewKey(), "sshgate: only certificate authentication is accepted"},
      {"host certificate", host_issuer.HostKey("vm"), "sshgate: not a user certificate"},
      {"unregistered CA", Cert(stranger), "sshgate: certificate not signed by a registered tenant CA"},
      {"no principals", Cert(acme_ca_, no_principals), "sshgate: certificate has no principals"},
      {"revoked serial", Cert(acme_ca_, revoked), "ssh: certificate serial 77 revoked"},
      {"forced command", Cert(acme_ca_, forced),
       "ssh: unsupported critical option \"force-command\" in certificate"},
      {"not yet valid", Cert(acme_ca_, later), "ssh: cert is not yet valid"},
      {"expired", Cert(acme_ca_, expired), "ssh: cert has expired"},
      {"bad CA signature", *spoiled, "ssh: certificate signature does not verify"},
      {"foreign source-address", Cert(acme_ca_, foreign_net),
       "source address 127.0.0.1 is not permitted by the certificate"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto cl = Client::Connect(Ctx(), gs.Addr(), ClientOpts());
      ASSERT_TRUE(cl) << cl.error().Text();
      ASSERT_TRUE((*cl)->RequestUserauth());
      auto res = (*cl)->Authenticate(c.key, AuthAttempt{.user = "alice"});
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(*res, AuthResult::kRefused);
    }
    auto events = world_.WaitEvents(++n);
    ASSERT_EQ(events.size(), n);
    EXPECT_EQ(events.back().tenant, "");
    EXPECT_EQ(events.back().action, "gate.auth.denied");
    EXPECT_EQ(events.back().detail, (Detail{{"remote", "127.0.0.1"}, {"reason", c.reason}}));
  }
}

TEST_F(GateTest, LoginIsAuditedWithTheNameAskedForAndTheCertificateOfItsTenant) {
  GateServer gs(MakeDeps());
  sshkey::Certificate two = UserTemplate();
  two.principals = {"alice", "bob"};
  two.serial = 4242;
  two.key_id = "alice@laptop";
  // The same serial revoked under another tenant does not touch acme's certificate.
  world_.Revoke("other", 4242);
  auto c = Client::Login(Ctx(), gs.Addr(), Cert(acme_ca_, two), ClientOpts());
  // Login signs in as "tester": neither principal, and still accepted.
  ASSERT_TRUE(c) << c.error().Text();
  auto events = world_.WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tenant, "acme");
  EXPECT_EQ(events[0].action, "gate.auth");
  EXPECT_EQ(events[0].detail, (Detail{{"remote", "127.0.0.1"},
                                      {"serial", "4242"},
                                      {"key_id", "alice@laptop"},
                                      {"user", "tester"}}));
  // A source-address that admits loopback lets the login through.
  sshkey::Certificate local = UserTemplate();
  local.critical_options = {sshkey::StringOption("source-address", "10.0.0.0/8,127.0.0.1/32")};
  auto c2 = Client::Login(Ctx(), gs.Addr(), Cert(acme_ca_, local), ClientOpts());
  ASSERT_TRUE(c2) << c2.error().Text();
}

// The check runs the revocation against the CA's tenant as it is at that moment: a CA whose
// registration disappears between the two look-ups counts as revoked.
TEST_F(GateTest, RevocationLooksTheTenantUpAgain) {
  int calls = 0;
  Deps deps = MakeDeps();
  deps.user_cas = [&calls](const sshkey::PublicKey&) -> std::optional<std::string> {
    if (++calls == 1) return "acme";
    return std::nullopt;
  };
  auto gate = Gate::New(std::move(deps));
  ASSERT_TRUE(gate) << gate.error().Text();
  const sshkey::Signer cert = Cert(acme_ca_);
  auto res = (*gate)->Authenticate({"tester", cert.Public(), "127.0.0.1"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "ssh: certificate serial 1 revoked");

  // Without a revocation function nothing is looked up twice and the login passes.
  calls = 0;
  Deps plain = MakeDeps();
  plain.is_revoked = nullptr;
  plain.user_cas = [&calls](const sshkey::PublicKey&) -> std::optional<std::string> {
    ++calls;
    return "acme";
  };
  auto gate2 = Gate::New(std::move(plain));
  ASSERT_TRUE(gate2);
  auto ok = (*gate2)->Authenticate({"tester", cert.Public(), "127.0.0.1"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ok->extensions, (std::map<std::string, std::string>{
                                {"tenant", "acme"}, {"cert_serial", "1"}, {"cert_key_id", "test"}}));
}

TEST_F(GateTest, TunnelRefusalsAndAudit) {
  GateServer gs(MakeDeps());
  auto c = Client::Login(Ctx(), gs.Addr(), Cert(acme_ca_), ClientOpts());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ(world_.WaitEvents(1).size(), 1u);
  const std::string long_host(100, 'h');
  struct Case {
    std::string name;
    std::string host;
    uint32_t port;
    OpenFailure code;
    std::string text;
    std::string target;  // in the audit row
    std::string reason;
  } cases[] = {
      {"port 80", "web", 80, OpenFailure::kAdministrativelyProhibited,
       "only port 22 is permitted", "web", "port 80 not permitted"},
      {"foreign tenant prefix", "other.web", 22, OpenFailure::kConnectFailed, "unknown VM",
       "other.web", "unknown VM"},
      {"tenant and nothing after the dot", "acme.", 22, OpenFailure::kConnectFailed,
       "unknown VM", "acme.", "unknown VM"},
      {"empty host", "", 22, OpenFailure::kConnectFailed, "unknown VM", "", "unknown VM"},
      {"unknown VM", "nosuch", 22, OpenFailure::kConnectFailed, "unknown VM", "nosuch",
       "unknown VM"},
      {"not authorized", "acme.locked", 22, OpenFailure::kAdministrativelyProhibited,
       "not authorized for this VM", "acme.locked", "not authorized for this VM"},
      {"agent offline", "db", 22, OpenFailure::kConnectFailed, "cannot reach VM", "db",
       "host unreachable"},
      {"100-byte host", long_host, 22, OpenFailure::kConnectFailed, "unknown VM",
       long_host.substr(0, 64), "unknown VM"},
  };
  size_t n = 1;
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    auto ch = (*c)->OpenDirectTCPIP(c2.host, c2.port);
    ASSERT_FALSE(ch);
    ASSERT_NE(ch.error().As<OpenRefusal>(), nullptr) << ch.error().Text();
    EXPECT_EQ(ch.error().As<OpenRefusal>()->code, c2.code);
    EXPECT_EQ(ch.error().Text(), c2.text);
    auto events = world_.WaitEvents(++n);
    ASSERT_EQ(events.size(), n);
    EXPECT_EQ(events.back().tenant, "acme");
    EXPECT_EQ(events.back().action, "gate.tunnel.denied");
    EXPECT_EQ(events.back().detail,
              (Detail{{"remote", "127.0.0.1"}, {"target", c2.target}, {"reason", c2.reason}}));
  }

  // A malformed request: refused and audited with an empty target.
  auto bad = (*c)->Open("direct-tcpip", "\x00\x00");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().As<OpenRefusal>(), nullptr);
  EXPECT_EQ(bad.error().As<OpenRefusal>()->code, OpenFailure::kConnectFailed);
  EXPECT_EQ(bad.error().Text(), "malformed direct-tcpip request");
  auto events = world_.WaitEvents(++n);
  ASSERT_EQ(events.size(), n);
  EXPECT_EQ(events.back().detail,
            (Detail{{"remote", "127.0.0.1"}, {"target", ""}, {"reason", "malformed request"}}));

  // A session channel: refused by type, not audited.
  auto session = (*c)->Open("session", "");
  ASSERT_FALSE(session);
  ASSERT_NE(session.error().As<OpenRefusal>(), nullptr);
  EXPECT_EQ(session.error().As<OpenRefusal>()->code, OpenFailure::kUnknownChannelType);
  EXPECT_EQ(session.error().Text(), "only direct-tcpip is permitted");
  // The connection still serves tunnels after its refusals.
  auto ok = (*c)->OpenDirectTCPIP("web", 22);
  ASSERT_TRUE(ok) << ok.error().Text();
  events = world_.WaitEvents(++n);
  ASSERT_EQ(events.size(), n);
  EXPECT_EQ(events.back().action, "gate.tunnel");
  EXPECT_EQ(world_.Dials(), 1);
}

TEST_F(GateTest, TunnelsByPrincipalAndByNameReachTheSameGuestAndCopyBothWays) {
  testutil::LogCapture log;
  Options opts;
  opts.logger = &log.logger();
  GateServer gs(MakeDeps(), opts);
  auto c = Client::Login(Ctx(), gs.Addr(), Cert(acme_ca_), ClientOpts());
  ASSERT_TRUE(c) << c.error().Text();
  std::string data;
  for (int i = 0; data.size() < 3 * 1024 * 1024; ++i) data += std::to_string(i) + ",";
  size_t n = 1;
  for (const std::string host : {"acme.web", "web"}) {
    SCOPED_TRACE(host);
    auto ch = (*c)->OpenDirectTCPIP(host, 22);
    ASSERT_TRUE(ch) << ch.error().Text();
    auto events = world_.WaitEvents(++n);
    ASSERT_EQ(events.size(), n);
    EXPECT_EQ(events.back().tenant, "acme");
    EXPECT_EQ(events.back().action, "gate.tunnel");
    EXPECT_EQ(events.back().detail, (Detail{{"remote", "127.0.0.1"},
                                            {"vm_id", "vm-web"},
                                            {"host_id", "host-1"},
                                            {"target", "web"}}));
    // More than the channel window, written while the echo comes back.
    std::thread writer([&] {
      ASSERT_TRUE((*ch)->Write(data));
    });
    std::string got;
    std::vector<char> buf(64 * 1024);
    while (got.size() < data.size()) {
      auto r = (*ch)->Read(buf);
      ASSERT_TRUE(r) << r.error().Text();
      got.append(buf.data(), *r);
    }
    writer.join();
    EXPECT_EQ(got, data);
    // The client's EOF closes the tunnel, and the tunnel's end closes the channel.
    ASSERT_TRUE((*ch)->CloseWrite());
    auto end = (*ch)->Read(buf);
    ASSERT_FALSE(end);
  }
  EXPECT_EQ(world_.Dials(), 2);
  // Each tunnel's end is logged once both copies stopped.
  for (int i = 0; i < 3000; ++i) {
    const auto lines = log.Lines();
    if (std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
          return l.find("sshgate tunnel closed vm=vm-web") != std::string::npos;
        }) == 2) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no tunnel-closed lines";
}

// Opens beyond the connection's cap are refused with code 4 and audited.
TEST_F(GateTest, ChannelCapIsAudited) {
  GateServer gs(MakeDeps());
  auto c = Client::Login(Ctx(), gs.Addr(), Cert(acme_ca_), ClientOpts());
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::shared_ptr<sshserver::Channel>> open;
  for (size_t i = 0; i < sshserver::kDefaultMaxChannels; ++i) {
    auto ch = (*c)->OpenDirectTCPIP("web", 22);
    ASSERT_TRUE(ch) << i << ": " << ch.error().Text();
    open.push_back(*ch);
  }
  auto over = (*c)->OpenDirectTCPIP("acme.web", 22);
  ASSERT_FALSE(over);
  ASSERT_NE(over.error().As<OpenRefusal>(), nullptr);
  EXPECT_EQ(over.error().As<OpenRefusal>()->code, OpenFailure::kResourceShortage);
  EXPECT_EQ(over.error().Text(), "too many open channels");
  const size_t want = 1 + sshserver::kDefaultMaxChannels + 1;
  auto events = world_.WaitEvents(want);
  ASSERT_EQ(events.size(), want);
  // Tunnels are audited on their own threads, so the refusal's row may come before some.
  std::vector<AuditEvent> denied;
  std::copy_if(events.begin(), events.end(), std::back_inserter(denied),
               [](const AuditEvent& e) { return e.action == "gate.tunnel.denied"; });
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].tenant, "acme");
  EXPECT_EQ(denied[0].detail, (Detail{{"remote", "127.0.0.1"},
                                      {"target", "acme.web"},
                                      {"reason", "too many open channels"}}));
  // The client leaving ends every tunnel; the gate's destructor then finds no thread left.
  (*c)->Close();
}

// 65 clients that connect and say nothing: the 65th is closed at once, before any SSH
// exchange; the others are refused when the (shortened) grace runs out.
TEST_F(GateTest, IdleConnectionsAreShedThenTimedOut) {
  testutil::LogCapture log;
  Options opts;
  opts.logger = &log.logger();
  // Long enough for 65 connections on a loaded machine under a sanitizer.
  opts.handshake_grace = std::chrono::seconds(8);
  GateServer gs(MakeDeps(), opts);
  auto ctx = Ctx();
  std::vector<sshserver::Socket> idle;
  std::vector<char> buf(256);
  for (size_t i = 0; i < kMaxStartups; ++i) {
    auto s = sshserver::Dial(ctx, gs.Addr());
    ASSERT_TRUE(s) << s.error().Text();
    // The gate's version line: this connection holds a slot.
    std::string got;
    while (got.find('\n') == std::string::npos) {
      auto n = s->Read(buf);
      ASSERT_TRUE(n && *n > 0);
      got.append(buf.data(), *n);
    }
    ASSERT_TRUE(got.starts_with("SSH-2.0-"));
    idle.push_back(std::move(*s));
  }
  auto shed = sshserver::Dial(ctx, gs.Addr());
  ASSERT_TRUE(shed);
  auto n = shed->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0u) << "the shed connection got bytes";
  EXPECT_TRUE(world_.Events().empty()) << "shed before the grace ran out";
  const auto lines = log.Lines();
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("WARN sshgate shed connection: too many starting "
                                          "remote=127.0.0.1") != std::string::npos;
                          }),
            1);

  auto events = world_.WaitEvents(kMaxStartups);
  ASSERT_EQ(events.size(), kMaxStartups);
  for (const auto& e : events) {
    EXPECT_EQ(e.action, "gate.auth.denied");
    EXPECT_EQ(e.detail, (Detail{{"remote", "127.0.0.1"},
                                {"reason", "ssh: handshake: context deadline exceeded"}}));
  }
  // Every slot is free again.
  auto c = Client::Login(Ctx(), gs.Addr(), Cert(acme_ca_), ClientOpts());
  ASSERT_TRUE(c) << c.error().Text();
}

TEST_F(GateTest, NewRefusesMissingFunctionsAndAPlainHostKey) {
  Deps no_dial = MakeDeps();
  no_dial.dial = nullptr;
  EXPECT_FALSE(Gate::New(std::move(no_dial)));
  Deps plain = MakeDeps();
  plain.host_key = NewKey();
  auto g = Gate::New(std::move(plain));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "ssh server: the host key must present an Ed25519 host certificate");
}

}  // namespace
}  // namespace tarno::server::sshgate
