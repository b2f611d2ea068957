// The server against the package's own test client on loopback: handshakes, strict KEX,
// authentication, channels with their limits and flow control, re-keying, hostile input.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/server/sshserver/client_testutil.h"
#include "internal/server/sshserver/keys_testutil.h"
#include "internal/server/sshserver/messages.h"
#include "internal/server/sshserver/server_testutil.h"
#include "internal/server/sshserver/sshserver.h"

namespace tarno::server::sshserver {
namespace {

using testutil::AuthAttempt;
using testutil::AuthResult;
using testutil::Client;
using testutil::ClientOptions;
using testutil::EchoHandler;
using testutil::TestCA;
using testutil::TestServer;

// The timeout turns a handshake that hangs into a test failure instead of a stuck test run.
base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::seconds(30)); }

// Polls `pred` until it holds or 30 seconds pass.
bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, for a condition that became true during the final sleep.
  return pred();
}

// The login policy of these tests: user certificates of `user_ca` pass the standard check;
// a set refusal refuses everything.
struct Policy {
  TestCA user_ca;
  // Atomic because the callback counts on the server's connection thread while the test thread
  // reads and resets it.
  std::atomic<int> calls{0};
  std::string refuse;
  std::string source_address;
  std::string last_user;

  AuthCallback Callback() {
    // The lambda keeps a pointer to this Policy, so the Policy has to outlive every server that
    // got the callback. In return a test can change refuse or source_address while the server is
    // running, between connections.
    return [this](const AuthRequest& req) -> base::Result<Permissions> {
      // Counted before any check, so refused logins count as well; the tests use this to tell a
      // refusal by the policy from one made before it was asked.
      ++calls;
      last_user = std::string(req.user);
      if (!refuse.empty()) return base::Fail(refuse);
      const sshkey::Certificate* cert = req.key.Cert();
      // A plain key has no certificate. This test must come before the CA comparison, which
      // dereferences the pointer.
      if (cert == nullptr) return base::Fail("only certificates");
      if (!(cert->signature_key == user_ca.Public())) return base::Fail("unknown CA");
      sshkey::CertCheck check;
      check.now = base::SystemClock().Now();
      check.supported_critical_options = {"source-address"};
      if (auto st = sshkey::CheckCertificate(*cert, check); !st) return base::Fail(st.error());
      Permissions p;
      // The policy does not compare addresses itself. It passes the list on, and the server's
      // Authenticator matches it against the client's address after this callback returns.
      if (!source_address.empty()) p.critical_options["source-address"] = source_address;
      p.extensions["cert_key_id"] = cert->key_id;
      return p;
    };
  }
};

// Holds what both ends must agree on: the CA that signs the server's host key is the one the
// clients trust, and user keys are signed by the CA the policy accepts. As fixture members,
// policy_ and echo_ outlive the servers that tests create as locals.
class ServerTest : public ::testing::Test {
 protected:
  ServerConfig Config() {
    ServerConfig cfg;
    cfg.host_key = host_ca_.HostKey("127.0.0.1");
    cfg.authenticate = policy_.Callback();
    return cfg;
  }
  ClientOptions Options() {
    ClientOptions o;
    o.host_ca = host_ca_.Public();
    o.host_principal = "127.0.0.1";
    return o;
  }
  // Each call makes a fresh key pair with a certificate from the accepted CA.
  sshkey::Signer UserKey() { return policy_.user_ca.UserCert(testutil::NewKey()); }

  TestCA host_ca_;
  Policy policy_;
  EchoHandler echo_;
};

// Sends `size` bytes through an echo channel from one thread while reading them back on
// another, and checks what came back.
void EchoRoundTrip(Client& c, size_t size) {
  auto ch = c.OpenDirectTCPIP("echo", 22);
  ASSERT_TRUE(ch) << ch.error().Text();
  std::string data(size, '\0');
  // The i / 7 term breaks the 256-byte period that i * 131 alone would have: byte 0 is 0, while
  // byte 256 is 36 (33536 has a low byte of 0, and 256 / 7 is 36). A block that is lost or swapped
  // therefore changes the hash.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  // Writing needs its own thread. If one thread wrote everything before reading, the echo could
  // fill the window towards the client, stop reading, and leave the writer waiting for good.
  std::thread writer([&] {
    EXPECT_TRUE((*ch)->Write(data));
    EXPECT_TRUE((*ch)->CloseWrite());
  });
  std::string back;
  std::vector<char> buf(40000);
  for (;;) {
    auto n = (*ch)->Read(buf);
    // The loop ends on the first error, and EOF is the expected one. Another error is recorded
    // with EXPECT rather than ASSERT, because returning here would destroy a thread that is not
    // joined and terminate the process.
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrChannelEOF)) << n.error().Text();
      break;
    }
    back.append(buf.data(), *n);
  }
  // The writer uses data and ch by reference, so it must be finished before the channel is closed
  // and the function returns.
  writer.join();
  (*ch)->Close();
  // Size and hash are compared instead of the strings, so a failure does not print megabytes.
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(base::Sha256Hex(back), base::Sha256Hex(data));
}

TEST_F(ServerTest, LoginAndEchoWithEachCipher) {
  TestServer srv(Config(), echo_);
  size_t n = 0;
  for (std::string_view cipher : {kChaChaPoly, kAesGcm}) {
    SCOPED_TRACE(cipher);
    ClientOptions o = Options();
    o.ciphers = {std::string(cipher)};
    auto c = Client::Login(Ctx(), srv.Addr(), UserKey(), o);
    ASSERT_TRUE(c) << c.error().Text();
    // 3 MiB is more than one 2 MiB channel window, so the transfer completes only if both sides
    // keep granting window. The extra 17 bytes keep the total off a power-of-two boundary.
    EchoRoundTrip(**c, 3 * 1024 * 1024 + 17);
    EXPECT_EQ((*c)->transport().LastAlgorithms().cipher_c2s, cipher);
    EXPECT_EQ((*c)->transport().ServerSigAlgs(), kServerSigAlgs);
    (*c)->Close();
    // Ends are listed as the server sees them: this one's before the next connection.
    ASSERT_EQ(srv.WaitEnded(++n).size(), n);
  }
  auto ended = srv.WaitEnded(2);
  ASSERT_EQ(ended.size(), 2u);
  for (const auto& e : ended) {
    EXPECT_TRUE(e.authenticated);
    EXPECT_EQ(e.error, "");  // the client left: not an error
    EXPECT_TRUE(e.info.strict_kex);
    EXPECT_EQ(e.info.client_version, "SSH-2.0-tarno_testclient");
  }
  // The connections were made one after the other, so the entries follow the order of the cipher
  // loop.
  EXPECT_EQ(ended[0].info.cipher_s2c, kChaChaPoly);
  EXPECT_EQ(ended[1].info.cipher_s2c, kAesGcm);
  EXPECT_EQ(policy_.last_user, "tester");
}

TEST_F(ServerTest, StrictKexDecidesTheCiphersOffered) {
  TestServer srv(Config(), echo_);
  // The second case lists ChaCha20 first and still has to end up with AES-GCM, because the server
  // withholds ChaCha20 from a client without strict KEX. The third leaves the two sides with no
  // cipher in common, so its handshake must fail and its offered list is not looked at.
  struct Case {
    std::string name;
    bool strict;
    std::vector<std::string> ciphers;
    std::vector<std::string> offered;  // by the server
    std::string error;                 // of the client's handshake
  } cases[] = {
      {"strict client", true, {std::string(kChaChaPoly)},
       {std::string(kChaChaPoly), std::string(kAesGcm)}, ""},
      {"client without strict KEX", false,
       {std::string(kChaChaPoly), std::string(kAesGcm)}, {std::string(kAesGcm)}, ""},
      {"client without strict KEX wanting ChaCha20 only", false, {std::string(kChaChaPoly)},
       {}, "no common client to server cipher algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = Options();
    o.strict_kex = c.strict;
    o.ciphers = c.ciphers;
    // Connect without a login is enough: the server's offer and the chosen ciphers are known once
    // the key exchange is done.
    auto cl = Client::Connect(Ctx(), srv.Addr(), o);
    if (!c.error.empty()) {
      ASSERT_FALSE(cl);
      EXPECT_NE(cl.error().Text().find(c.error), std::string::npos) << cl.error().Text();
      continue;
    }
    ASSERT_TRUE(cl) << cl.error().Text();
    const KexInit& offer = (*cl)->transport().PeerFirstKexInit();
    EXPECT_EQ(offer.enc_c2s, c.offered);
    EXPECT_EQ(offer.enc_s2c, c.offered);
    EXPECT_EQ(offer.host_key, std::vector<std::string>{std::string(kHostKeyCertEd25519)});
    EXPECT_TRUE(HasName(offer.kex, kStrictKexServer));
    EXPECT_EQ((*cl)->transport().StrictKex(), c.strict);
    // The client's first choice wins when the server offers it. In the first case the server's
    // list starts with ChaCha20, so the client's own first entry is expected; in the second the
    // server offers AES-GCM alone, which beats the client's preference.
    EXPECT_EQ((*cl)->transport().LastAlgorithms().cipher_s2c, c.offered.front() == kAesGcm
                                                                  ? kAesGcm
                                                                  : c.ciphers.front());
  }
}

TEST_F(ServerTest, StrictKexAllowsNothingElseDuringTheFirstExchange) {
  TestServer srv(Config(), echo_);
  // A complete IGNORE message: the type byte and a four-byte length of zero, so its data is empty.
  // Being well formed, it can be rejected only for its position in the exchange.
  const std::string ignore = std::string(1, static_cast<char>(kMsgIgnore)) + std::string(4, '\0');
  // Without strict KEX an IGNORE inside the exchange is harmless.
  ClientOptions lax = Options();
  lax.strict_kex = false;
  lax.first_kex_extra = {ignore};
  auto ok = Client::Login(Ctx(), srv.Addr(), UserKey(), lax);
  ASSERT_TRUE(ok) << ok.error().Text();
  (*ok)->Close();
  // Ends are listed as the server sees them: this one's before the strict connection.
  ASSERT_EQ(srv.WaitEnded(1).size(), 1u);

  ClientOptions strict = Options();
  // The extra message is the same as above; strict_kex keeps its default here, and that is the
  // difference under test.
  strict.first_kex_extra = {ignore};
  auto bad = Client::Connect(Ctx(), srv.Addr(), strict);
  EXPECT_FALSE(bad);
  auto ended = srv.WaitEnded(2);
  ASSERT_EQ(ended.size(), 2u);
  // The client sees just a failed connect, so the reason is checked on the server's side. Message
  // 2 is IGNORE.
  EXPECT_EQ(ended[1].error, "ssh: strict KEX violation: message 2 during the first key exchange");
}

// A peer that writes raw bytes: identification lines and unencrypted packets.
class RawPeer {
 public:
  explicit RawPeer(const std::string& addr) {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    auto s = Dial(Ctx(), addr);
    EXPECT_TRUE(s);
    sock_ = std::move(*s);
  }
  void Write(std::string_view bytes) { EXPECT_TRUE(sock_.WriteAll(bytes)); }
  // Frames the payload as an unencrypted packet, the form used before the first key exchange.
  // Write is for bytes that are meant to break that framing.
  void Packet(std::string_view payload) {
    std::string out;
    NewPlainCipher()->Seal(0, payload, out);
    Write(out);
  }
  // Everything the server sends until it closes.
  std::string ReadAll() {
    std::string all;
    std::vector<char> buf(4096);
    for (;;) {
      auto n = sock_.Read(buf);
      // A read error counts as the end just like a zero-length read, so a connection reset still
      // yields the bytes that came before it.
      if (!n || *n == 0) return all;
      all.append(buf.data(), *n);
    }
  }

 private:
  Socket sock_;
};

// Offers AES-GCM alone, which the server also accepts from clients without strict KEX, so the
// strict flag changes nothing but the marker in the kex list.
std::string ClientKexInit(bool strict) {
  KexInit k;
  k.cookie = std::string(16, 'k');
  k.kex = {"curve25519-sha256"};
  if (strict) k.kex.emplace_back(kStrictKexClient);
  k.host_key = {std::string(kHostKeyCertEd25519)};
  k.enc_c2s = k.enc_s2c = {std::string(kAesGcm)};
  k.comp_c2s = k.comp_s2c = {"none"};
  return Encode(k);
}

TEST_F(ServerTest, HostileBytesBeforeTheKeyExchange) {
  // The third argument is the time allowed for the handshake. It bounds a case in which the server
  // would otherwise go on waiting for more bytes.
  TestServer srv(Config(), echo_, std::chrono::seconds(5));
  const std::string v = "SSH-2.0-raw\r\n";
  struct Case {
    std::string name;
    std::function<void(RawPeer&)> send;
    std::string error;
  } cases[] = {
      {"longest version line", [&](RawPeer& p) {
         p.Write("SSH-2.0-" + std::string(245, 'v') + "\r\n");  // 255 bytes with CR LF
         // A service request is out of place here. Being refused for that, and not for the version
         // line, shows that the 255-byte line was accepted.
         p.Packet(std::string(1, static_cast<char>(kMsgServiceRequest)));
       }, "ssh: unexpected message 5 before key exchange"},
      {"version line too long", [&](RawPeer& p) { p.Write("SSH-2.0-" + std::string(248, 'v')); },
       "ssh: version line too long"},
      {"old protocol", [&](RawPeer& p) { p.Write("SSH-1.99-old\r\n"); },
       "ssh: peer does not speak SSH-2.0"},
      {"control character", [&](RawPeer& p) { p.Write("SSH-2.0-a\x01z\r\n"); },
       "ssh: bad character in the version line"},
      {"packet over 35000 bytes", [&](RawPeer& p) {
         p.Write(v);
         // The length field 0x000088bc is 35004, just over the limit, and as many bytes follow.
         // The explicit count of 4 is needed because the literal starts with NUL bytes, which
         // would otherwise end the string.
         p.Write(std::string("\x00\x00\x88\xbc", 4) + std::string(35004, '\x04'));
       }, "ssh: bad packet"},
      {"padding under four bytes", [&](RawPeer& p) {
         p.Write(v);
         // Packet length 12 covers the padding-length byte and the 11 bytes after it, so the
         // packet is complete at 16 bytes in all. Its one defect is the padding length of 3, where
         // the protocol requires at least 4.
         p.Write(std::string("\x00\x00\x00\x0c\x03", 5) + std::string(11, 'x'));
       }, "ssh: bad packet"},
      {"KEXINIT not first under strict KEX", [&](RawPeer& p) {
         p.Write(v);
         // When the IGNORE arrives, the server cannot yet know that the client wants strict KEX.
         // The KEXINIT that follows carries the marker, and the violation is found then.
         p.Packet(std::string(1, static_cast<char>(kMsgIgnore)) + std::string(4, '\0'));
         p.Packet(ClientKexInit(true));
       }, "ssh: strict KEX violation: KEXINIT was not the first packet"},
      {"malformed KEXINIT", [&](RawPeer& p) {
         p.Write(v);
         // The type byte and cookie take 17 bytes and the first list's length field 4, which
         // leaves 9 of the 17 bytes of "curve25519-sha256". The announced length runs past the end
         // of the message.
         p.Packet(ClientKexInit(false).substr(0, 30));
       }, "ssh: malformed KEXINIT: name-list: length"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(srv.Addr());
    c.send(peer);
    // The server says nothing beyond its version line (it may reset the connection before
    // even that arrives): the peer is not told what was wrong.
    const std::string got = peer.ReadAll();
    // The test is that the output is a prefix of the version line: an empty read passes, while one
    // byte beyond the line fails.
    EXPECT_TRUE(std::string("SSH-2.0-tarno\r\n").starts_with(got)) << got;
    // Waiting for each end before the next peer connects makes back() the entry of this case.
    auto ended = srv.WaitEnded(++n);
    ASSERT_EQ(ended.size(), n);
    EXPECT_TRUE(ended.back().error.starts_with(c.error)) << ended.back().error;
  }
}

TEST_F(ServerTest, HandshakeEndsAtTheGraceDeadline) {
  TestServer srv(Config(), echo_, std::chrono::milliseconds(200));
  // The peer needs a name: a temporary would close its socket at once, and the server would see a
  // disconnect instead of silence.
  RawPeer idle(srv.Addr());  // connects and sends nothing
  auto ended = srv.WaitEnded(1);
  ASSERT_EQ(ended.size(), 1u);
  // No login was tried, so no refusal is recorded and Handshake reports the context's error with
  // its own prefix.
  EXPECT_EQ(ended[0].error, "ssh: handshake: context deadline exceeded");
}

TEST_F(ServerTest, AuthenticationOutcomes) {
  ServerConfig cfg = Config();
  TestServer srv(cfg, echo_);
  const sshkey::Signer key = testutil::NewKey();
  sshkey::Certificate expired = testutil::UserTemplate();
  // Certificate times are seconds since 1970, so this one ran out within the first hour of that
  // year.
  expired.valid_before = 1000;
  const sshkey::Signer cert = policy_.user_ca.UserCert(key);
  // The private key is good and the CA's signature on the certificate is not. The login signature
  // therefore verifies, and the policy is asked and refuses, unlike in the corrupt_signature case,
  // which stops before the policy.
  auto spoiled = key.WithCertificate(testutil::SpoilSignature(cert.Public()));
  ASSERT_TRUE(spoiled);
  // The callback column follows the order of checks in the server: algorithm and key first, then
  // the login signature, then the policy, then the source address. A case that fails in the first
  // two steps expects no call; the address cases expect one even when they are refused.
  struct Case {
    std::string name;
    sshkey::Signer key;
    AuthAttempt how;
    std::string source_address;
    AuthResult want;
    bool callback;       // whether the policy was asked
    std::string reason;  // the server's handshake error after the client leaves
  } cases[] = {
      {"certificate", cert, {}, "", AuthResult::kAccepted, true, ""},
      {"signed without a query", cert, {.query_first = false}, "", AuthResult::kAccepted, true,
       ""},
      {"login name is passed on", cert, {.user = "root"}, "", AuthResult::kAccepted, true, ""},
      {"plain key refused by the policy", key, {}, "", AuthResult::kRefused, true,
       "only certificates"},
      {"bad signature over the session", cert, {.corrupt_signature = true}, "",
       AuthResult::kRefused, false, "ssh: signature does not verify"},
      {"badly signed certificate", *spoiled, {}, "", AuthResult::kRefused, true,
       "ssh: certificate signature does not verify"},
      {"expired certificate", policy_.user_ca.UserCert(key, expired), {}, "",
       AuthResult::kRefused, true, "ssh: cert has expired"},
      {"SHA-1 RSA name", cert, {.algorithm = "ssh-rsa"}, "", AuthResult::kRefused, false,
       "ssh: public key algorithm \"ssh-rsa\" is not accepted"},
      {"name that does not fit the key", cert, {.algorithm = "ssh-ed25519"}, "",
       AuthResult::kRefused, false, "ssh: public key does not match its algorithm"},
      {"source address elsewhere", cert, {}, "10.0.0.0/8", AuthResult::kRefused, true,
       "source address 127.0.0.1 is not permitted by the certificate"},
      {"source address here", cert, {}, "10.0.0.0/8,127.0.0.1/32", AuthResult::kAccepted, true,
       ""},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Safe to change here because the previous connection has ended, so no server thread is
    // reading the policy.
    policy_.source_address = c.source_address;
    policy_.calls = 0;
    auto cl = Client::Connect(Ctx(), srv.Addr(), Options());
    ASSERT_TRUE(cl) << cl.error().Text();
    ASSERT_TRUE((*cl)->RequestUserauth());
    auto res = (*cl)->Authenticate(c.key, c.how);
    // A refusal is a normal result; an error would mean that the connection broke.
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(*res, c.want);
    EXPECT_EQ(policy_.calls > 0, c.callback);
    if (c.want == AuthResult::kAccepted) {
      // Checked for accepted logins alone: when the policy was not asked, last_user still holds
      // the name from an earlier case.
      EXPECT_EQ(policy_.last_user, c.how.user);
    }
    (*cl)->Close();
    // A refused client has tries left, so the server goes on reading until Close ends the
    // connection. It then reports the stored refusal rather than the disconnect.
    auto ended = srv.WaitEnded(++n);
    ASSERT_EQ(ended.size(), n);
    EXPECT_EQ(ended.back().authenticated, c.want == AuthResult::kAccepted);
    EXPECT_EQ(ended.back().error, c.reason);
  }
}

TEST_F(ServerTest, QueriesAreAnsweredWithoutAskingThePolicy) {
  policy_.refuse = "never";
  TestServer srv(Config(), echo_);
  auto cl = Client::Connect(Ctx(), srv.Addr(), Options());
  ASSERT_TRUE(cl);
  ASSERT_TRUE((*cl)->RequestUserauth());
  const sshkey::Signer key = UserKey();
  // The request is built by hand, with has_signature false and an empty signature, so that the
  // server's answer to the bare query can be read before a signed attempt follows.
  UserauthRequest req{"tester", "ssh-connection", "publickey",
                      EncodeMethodData(PublickeyAuth{false, std::string(key.Public().Type()),
                                                     key.Public().Blob(), ""})};
  ASSERT_TRUE((*cl)->SendRaw(Encode(req)));
  auto answer = (*cl)->ReadMessage();
  ASSERT_TRUE(answer);
  auto ok = DecodePkOk(*answer);
  ASSERT_TRUE(ok) << "message " << int(MsgType(*answer));
  EXPECT_EQ(ok->key_blob, key.Public().Blob());
  // The policy would refuse this key, yet the query was answered with PK_OK: that answer covers
  // the algorithm and the form of the key, not the permission to log in.
  EXPECT_EQ(policy_.calls, 0);
  // The signed attempt is refused by the policy.
  auto res = (*cl)->Authenticate(key, {.query_first = false});
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, AuthResult::kRefused);
  // The signed attempt reached the policy exactly once.
  EXPECT_EQ(policy_.calls, 1);
}

TEST_F(ServerTest, AttemptLimitEndsTheConnectionWithTheLastRefusal) {
  ServerConfig cfg = Config();
  cfg.max_auth_tries = 3;
  policy_.refuse = "not today";
  TestServer srv(cfg, echo_);
  auto cl = Client::Connect(Ctx(), srv.Addr(), Options());
  ASSERT_TRUE(cl);
  ASSERT_TRUE((*cl)->RequestUserauth());
  const sshkey::Signer key = UserKey();
  // With a limit of 3, two refusals leave the connection open. The queries sent ahead of the
  // signed attempts are not counted; otherwise the limit would be reached sooner.
  for (int i = 0; i < 2; ++i) {
    auto res = (*cl)->Authenticate(key);
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, AuthResult::kRefused);
  }
  auto last = (*cl)->Authenticate(key);
  // The third refusal comes as a disconnect, so Authenticate returns an error and not kRefused.
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Text(),
            "ssh: disconnected by peer: \"too many authentication failures\"");
  auto ended = srv.WaitEnded(1);
  ASSERT_EQ(ended.size(), 1u);
  // The client is told about the limit, while the server's record keeps the policy's own reason
  // for the last refusal.
  EXPECT_EQ(ended[0].error, "not today");
  EXPECT_EQ(policy_.calls, 3);
}

TEST_F(ServerTest, OnlyTheConnectionServiceIsServed) {
  TestServer srv(Config(), echo_);
  auto cl = Client::Connect(Ctx(), srv.Addr(), Options());
  ASSERT_TRUE(cl);
  ASSERT_TRUE((*cl)->RequestUserauth());
  // The authentication service was granted by RequestUserauth; what is refused here is the service
  // named inside the login request. The server disconnects at once, whatever tries are left.
  auto res = (*cl)->Authenticate(UserKey(), {.service = "ssh-agent"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "ssh: disconnected by peer: \"service not available\"");
}

TEST_F(ServerTest, ChannelCapRefusalsAndRequests) {
  TestServer srv(Config(), echo_);
  auto c = Client::Login(Ctx(), srv.Addr(), UserKey(), Options());
  ASSERT_TRUE(c) << c.error().Text();
  // The handler's own refusal reaches the client with its code and text.
  auto session = (*c)->Open("session", "");
  ASSERT_FALSE(session);
  ASSERT_NE(session.error().As<OpenRefusal>(), nullptr);
  EXPECT_EQ(session.error().As<OpenRefusal>()->code, OpenFailure::kUnknownChannelType);
  EXPECT_EQ(session.error().Text(), "only direct-tcpip is permitted");

  std::vector<std::shared_ptr<Channel>> open;
  // Fills the server exactly to its cap. Every open has to succeed, which also shows that the
  // refused session channel above did not keep a place.
  for (size_t i = 0; i < kDefaultMaxChannels; ++i) {
    auto ch = (*c)->OpenDirectTCPIP("vm", 22);
    ASSERT_TRUE(ch) << i << ": " << ch.error().Text();
    open.push_back(*ch);
  }
  auto over = (*c)->OpenDirectTCPIP("vm", 22);
  ASSERT_FALSE(over);
  ASSERT_NE(over.error().As<OpenRefusal>(), nullptr);
  EXPECT_EQ(over.error().As<OpenRefusal>()->code, OpenFailure::kResourceShortage);
  EXPECT_EQ(over.error().Text(), "too many open channels");
  // The 4 is the protocol's code for a resource shortage.
  EXPECT_EQ(echo_.Refusals(), std::vector<std::string>{"4 too many open channels"});

  // A channel that has closed both ways frees its place.
  ASSERT_TRUE(open.back()->CloseWrite());
  std::vector<char> buf(16);
  auto eof = open.back()->Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(ErrChannelEOF));
  open.back()->Close();
  open.pop_back();
  // The place becomes free when the server has processed the close on its own threads, so an open
  // sent right away may still be refused. The test retries until one succeeds.
  ASSERT_TRUE(Eventually([&] {
    auto again = (*c)->OpenDirectTCPIP("vm", 22);
    if (!again) return false;
    open.push_back(*again);
    return true;
  }));


  // Requests that want a reply are refused; the channel keeps working.
  auto req = open.front()->SendRequest("exec", true, "");
  // The call itself succeeds; the value false is the peer's refusal.
  ASSERT_TRUE(req);
  EXPECT_FALSE(*req);
  auto global = (*c)->GlobalRequest("tcpip-forward", true);
  ASSERT_TRUE(global);
  EXPECT_FALSE(*global);
  // Shows that neither refused request disturbed the channel or the connection.
  ASSERT_TRUE(open.front()->Write("ping"));
  auto n = open.front()->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "ping");
}

// A handler that parks every channel until told to read.
class ParkingHandler : public ChannelHandler {
 public:
  // Accepts the channel and leaves it unread, so incoming data stays in the channel's buffer and
  // uses up the window until the test reads.
  void OnChannelOpen(std::unique_ptr<NewChannel> ch) override {
    auto c = ch->Accept();
    std::lock_guard lk(mu_);
    channels_.push_back(*c);
    cv_.notify_all();
  }
  std::shared_ptr<Channel> Next() {
    std::unique_lock lk(mu_);
    // Waits without a timeout, so call it after an open that has succeeded. Channels come out in
    // the order in which they were accepted.
    cv_.wait(lk, [&] { return !channels_.empty(); });
    auto c = channels_.front();
    channels_.erase(channels_.begin());
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Channel>> channels_;
};

std::string ReadExactly(Channel& ch, size_t n) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (out.size() < n) {
    // The span is cut to what is still missing, so bytes past n stay in the channel for the next
    // call. On EOF or an error the result is shorter than n, which callers detect by comparing it.
    auto got = ch.Read(std::span<char>(buf.data(), std::min(buf.size(), n - out.size())));
    if (!got) break;
    out.append(buf.data(), *got);
  }
  return out;
}

TEST_F(ServerTest, AWriterWaitsForTheReadersWindow) {
  ParkingHandler parked;
  TestServer srv(Config(), parked);
  auto c = Client::Login(Ctx(), srv.Addr(), UserKey(), Options());
  ASSERT_TRUE(c);
  auto ch = (*c)->OpenDirectTCPIP("vm", 22);
  ASSERT_TRUE(ch);
  auto server_side = parked.Next();
  // The whole window goes out without the server reading.
  ASSERT_TRUE((*ch)->Write(std::string(kChannelWindow, 'w')));
  // One byte more has to wait until the reader takes data out.
  auto more = std::async(std::launch::async, [&] { return (*ch)->Write("!").has_value(); });
  EXPECT_EQ(more.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Half the window is the point at which the Mux grants the peer more. Reading exactly that much
  // has to release the blocked writer.
  EXPECT_EQ(ReadExactly(*server_side, kChannelWindow / 2), std::string(kChannelWindow / 2, 'w'));
  EXPECT_TRUE(more.get());
  // The other half was still buffered, and the late byte must come after it.
  const std::string rest = ReadExactly(*server_side, kChannelWindow / 2 + 1);
  EXPECT_EQ(rest, std::string(kChannelWindow / 2, 'w') + "!");
}

TEST_F(ServerTest, PeerThatIgnoresTheWindowIsCutOff) {
  ParkingHandler parked;
  TestServer srv(Config(), parked);
  auto c = Client::Login(Ctx(), srv.Addr(), UserKey(), Options());
  ASSERT_TRUE(c);
  auto ch = (*c)->OpenDirectTCPIP("vm", 22);
  ASSERT_TRUE(ch);
  auto server_side = parked.Next();
  // Raw DATA messages for the server's channel 0, past its 2 MiB window.
  const std::string chunk(kChannelMaxPacket, 'x');
  // SendRaw goes around the client's own flow control. The condition includes kChannelWindow
  // itself, so after messages that fill the window exactly, one more is sent, and that one breaks
  // the limit.
  for (uint32_t sent = 0; sent <= kChannelWindow; sent += kChannelMaxPacket) {
    std::string msg;
    AppendChannelData(0, chunk, msg);
    // The server may drop the connection while the loop is running, so a failed send is no error
    // here.
    if (!(*c)->SendRaw(std::move(msg))) break;
  }
  auto ended = srv.WaitEnded(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].error, "ssh: data of channel 0 exceeds its window or packet size");
  // The server's end of the channel sees the connection gone after the data it had.
  EXPECT_EQ(ReadExactly(*server_side, kChannelWindow).size(), kChannelWindow);
  std::vector<char> buf(8);
  // With the buffered data used up, the read reports the failure instead of waiting for more.
  EXPECT_FALSE(server_side->Read(buf));
}

TEST_F(ServerTest, MalformedMessagesEndTheConnection) {
  ParkingHandler parked;
  // The truncated open keeps the type byte, the length field and 4 of the 12 characters of
  // "direct-tcpip". For the oversized packet, add one padding-length byte and at least 4 bytes of
  // padding: the 34995-byte payload sent first in the loop makes 35000, the limit, and this
  // payload of 34997 makes at least 35002.
  struct Case {
    std::string name;
    std::string payload;
    std::string error;
  } cases[] = {
      {"truncated CHANNEL_OPEN", Encode(ChannelOpen{"direct-tcpip", 1, 2, 3, ""}).substr(0, 9),
       "ssh: malformed CHANNEL_OPEN: channel type: length"},
      {"data for an unknown channel", [] {
         std::string m;
         AppendChannelData(77, "x", m);
         return m;
       }(), "ssh: message 94 for unknown channel 77"},
      {"oversized packet", std::string(1, static_cast<char>(kMsgIgnore)) +
                               std::string(34996, 'i'), "ssh: bad packet"},
      {"NEWKEYS out of turn", std::string(1, static_cast<char>(kMsgNewKeys)),
       "ssh: NEWKEYS outside a key exchange"},
  };
  TestServer srv(Config(), parked);
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its connection, so each needs a new login.
    auto cl = Client::Login(Ctx(), srv.Addr(), UserKey(), Options());
    ASSERT_TRUE(cl);
    // The largest packet allowed passes first.
    ASSERT_TRUE((*cl)->SendRaw(std::string(1, static_cast<char>(kMsgIgnore)) +
                               std::string(34994, 'i')));
    ASSERT_TRUE((*cl)->SendRaw(c.payload));
    auto st = (*cl)->Wait();  // the server drops the connection
    EXPECT_FALSE(st);
    auto ended = srv.WaitEnded(++n);
    ASSERT_EQ(ended.size(), n);
    EXPECT_TRUE(ended.back().error.starts_with(c.error)) << ended.back().error;
  }
}

TEST_F(ServerTest, RekeyingBothWaysKeepsTheData) {
  struct Case {
    std::string name;
    std::string cipher;
    // One side gets a limit of 64 KiB and the other keeps the default, so the case shows which
    // side starts the exchanges.
    uint64_t client_limit, server_limit;
  } cases[] = {
      {"client re-keys, ChaCha20", std::string(kChaChaPoly), 64 * 1024, kDefaultRekeyBytes},
      {"client re-keys, AES-GCM", std::string(kAesGcm), 64 * 1024, kDefaultRekeyBytes},
      {"server re-keys, ChaCha20", std::string(kChaChaPoly), kDefaultRekeyBytes, 64 * 1024},
      {"server re-keys, AES-GCM", std::string(kAesGcm), kDefaultRekeyBytes, 64 * 1024},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = Config();
    cfg.rekey_bytes = c.server_limit;
    // The limit is part of the server's config, so each case has its own server, and its list of
    // ended connections starts empty.
    TestServer srv(cfg, echo_);
    ClientOptions o = Options();
    o.ciphers = {c.cipher};
    o.rekey_bytes = c.client_limit;
    auto cl = Client::Login(Ctx(), srv.Addr(), UserKey(), o);
    ASSERT_TRUE(cl);
    EchoRoundTrip(**cl, 8 * 1024 * 1024);
    // Data in flight while an exchange runs (socket buffers of megabytes on loopback) is
    // not counted towards the next one, so the count stays far below one per 64 KiB;
    // without re-keying it would be 1.
    const uint64_t rounds = (*cl)->transport().KexCount();
    // The first key exchange counts as one, so 3 means at least two re-keyings during the
    // transfer.
    EXPECT_GE(rounds, 3u);
    (*cl)->Close();
    auto ended = srv.WaitEnded(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].error, "");
    // Both ends took part in the same exchanges, so their counts have to agree.
    EXPECT_EQ(ended[0].info.kex_count, rounds);
    ++n;
  }
}

TEST_F(ServerTest, ServerRekeysOnItsTimer) {
  ServerConfig cfg = Config();
  cfg.rekey_interval = std::chrono::milliseconds(20);
  TestServer srv(cfg, echo_);
  auto c = Client::Login(Ctx(), srv.Addr(), UserKey(), Options());
  ASSERT_TRUE(c);
  // The first exchange and three more. No channel data has been sent yet, so the timer is what
  // drives them, not the byte limit.
  EXPECT_TRUE(Eventually([&] { return (*c)->transport().KexCount() >= 4; }));
  // Data has to come through intact while the timer keeps starting new exchanges.
  EchoRoundTrip(**c, 256 * 1024);
}

TEST_F(ServerTest, NoSecretReachesTheLog) {
  struct Captured {
    std::mutex mu;
    std::string text;
  };
  // Shared with the sink, so a line logged late from another thread still finds a live buffer and
  // mutex.
  auto captured = std::make_shared<Captured>();
  base::SetDefaultLogger(std::make_unique<base::Logger>(
      [captured](std::string_view line) {
        std::lock_guard lk(captured->mu);
        captured->text.append(line).push_back('\n');
      },
      base::Level::Debug, base::SystemClock()));
  std::string session_id;
  {
    // The server lives in an inner scope, so it is torn down before the logger is replaced and the
    // text is searched.
    TestServer srv(Config(), echo_);
    auto c = Client::Login(Ctx(), srv.Addr(), UserKey(), Options());
    ASSERT_TRUE(c);
    session_id = (*c)->transport().SessionId();
    EchoRoundTrip(**c, 100 * 1024);
    (*c)->RequestRekey();
    (*c)->Close();
    auto ended = srv.WaitEnded(1);
    ASSERT_EQ(ended.size(), 1u);
    for (const std::string& text : {ended[0].error}) {
      EXPECT_EQ(text.find(session_id), std::string::npos);
    }
  }
  // Put back before the assertions below, since a failing ASSERT returns at once and would leave
  // later tests with the capturing logger.
  base::SetDefaultLogger(
      std::make_unique<base::Logger>(base::StderrSink(), base::Level::Info, base::SystemClock()));
  // Makes sure a real session id was recorded, so the searches below look for something
  // meaningful.
  ASSERT_EQ(session_id.size(), 32u);
  std::lock_guard lk(captured->mu);
  // Looks for the id as raw bytes, hex and Base64. The 32 bytes give 44 Base64 characters, of
  // which the first 40 encode 30 whole bytes; cutting there makes the search independent of how
  // the end is padded.
  for (const std::string& form :
       {session_id, base::HexEncode(session_id),
        base::Base64Encode(session_id, base::Base64Variant::kStandard).substr(0, 40)}) {
    EXPECT_EQ(captured->text.find(form), std::string::npos);
  }
}

}  // namespace
}  // namespace tarno::server::sshserver
