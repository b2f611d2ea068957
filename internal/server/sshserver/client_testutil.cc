/*
 * Drives the client side of an SSH connection for tests. Connect dials, fills the transport's
 * options and runs the handshake; Login goes on through RequestUserauth, Authenticate and Start.
 * Up to Start the caller's thread reads replies itself through t_. Start hands the transport to a
 * Mux whose reader thread takes over the reading, while t_ goes on pointing at the same object for
 * SendRaw, RequestRekey and Close. Open and GlobalRequest need the Mux, so they must come after
 * Start.
 */
#include "internal/server/sshserver/client_testutil.h"

#include "internal/base/clock.h"
#include "internal/server/sshserver/auth.h"
#include "internal/server/sshserver/messages.h"
#include "internal/server/sshserver/mux.h"

namespace tarno::server::sshserver::testutil {

using base::Error;
using base::Fail;
using base::Failf;
using base::Result;

namespace {

base::Status CheckHostKey(const ClientOptions& opts, const sshkey::PublicKey& key) {
  if (!opts.host_ca) return {};
  // The type test matters as well as the presence of a certificate: a user certificate from the
  // same CA is refused here.
  const sshkey::Certificate* cert = key.Cert();
  if (cert == nullptr || cert->type != sshkey::CertType::kHost) {
    return Fail("ssh: server host key is not a host certificate");
  }
  if (!(cert->signature_key == opts.host_ca)) {
    return Fail("ssh: server host certificate is not signed by the expected CA");
  }
  sshkey::CertCheck check;
  check.now = base::SystemClock().Now();
  check.principal = opts.host_principal;
  return sshkey::CheckCertificate(*cert, check);
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Connect(const base::Context& ctx, std::string_view addr,
                                                ClientOptions opts) {
  auto sock = Dial(ctx, addr);
  if (!sock) return Fail(sock.error());
  Transport::Options t;
  t.role = Transport::Role::kClient;
  t.version = opts.version;
  // Captures a copy of opts, because the transport keeps this callback after Connect has returned.
  // on_host_key runs only for a key that passed the check.
  t.check_host_key = [opts](const sshkey::PublicKey& key) -> base::Status {
    if (auto st = CheckHostKey(opts, key); !st) return st;
    if (opts.on_host_key) opts.on_host_key(key);
    return {};
  };
  t.client_ciphers = opts.ciphers;
  t.client_strict_kex = opts.strict_kex;
  t.client_ext_info = opts.ext_info;
  t.rekey_bytes = opts.rekey_bytes;
  t.rekey_interval = opts.rekey_interval;
  t.first_kex_extra = opts.first_kex_extra;
  std::unique_ptr<Client> c(new Client());
  c->transport_ = std::make_unique<Transport>(std::move(*sock), std::move(t));
  c->t_ = c->transport_.get();
  Transport* tp = c->t_;
  // Handshake blocks this thread, so a context that ends must abort the transport to get it back.
  // reg is declared after c and is therefore destroyed first on the error paths, before the
  // transport it points at.
  auto reg = ctx.OnDone([tp] { tp->Abort(); });
  if (auto st = c->t_->Handshake(); !st) {
    // An abort by the context shows up as a handshake failure; the context's own error says why,
    // so it takes precedence.
    if (auto err = ctx.Err()) return Fail(Error::Wrap("ssh: handshake", *err));
    return Fail(st.error());
  }
  return c;
}

Result<std::unique_ptr<Client>> Client::Login(const base::Context& ctx, std::string_view addr,
                                              const sshkey::Signer& key, ClientOptions opts) {
  auto c = Connect(ctx, addr, std::move(opts));
  if (!c) return c;
  Transport* tp = (*c)->t_;
  auto reg = ctx.OnDone([tp] { tp->Abort(); });
  if (auto st = (*c)->RequestUserauth(); !st) return Fail(st.error());
  auto res = (*c)->Authenticate(key);
  if (!res) return Fail(res.error());
  if (*res != AuthResult::kAccepted) return Fail("ssh: authentication refused");
  // Drops the context's hold before the reader starts, so ctx bounds the login and not the life of
  // the connection.
  reg.Reset();
  (*c)->Start();
  return c;
}

Client::~Client() { Close(); }

base::Status Client::RequestUserauth() {
  if (!t_->SendControl(EncodeServiceName(kMsgServiceRequest, "ssh-userauth"))) {
    return Fail(ErrAborted);
  }
  auto msg = t_->ReadMessage();
  if (!msg) return Fail(msg.error());
  auto name = DecodeServiceName(*msg, kMsgServiceAccept);
  if (!name) return Fail(name.error());
  return {};
}

Result<AuthResult> Client::Authenticate(const sshkey::Signer& key, const AuthAttempt& how) {
  UserauthRequest req;
  req.user = how.user;
  req.service = how.service;
  req.method = "publickey";
  PublickeyAuth pk;
  pk.algorithm = how.algorithm.empty() ? RequestAlgorithmFor(key.Public()) : how.algorithm;
  pk.key_blob = key.Public().Blob();
  // Reads one reply. Any type but FAILURE, SUCCESS and PK_OK is an error, so a banner would end
  // the attempt too.
  auto await = [&]() -> Result<uint8_t> {
    auto msg = t_->ReadMessage();
    if (!msg) return Fail(msg.error());
    const uint8_t t = MsgType(*msg);
    if (t != kMsgUserauthFailure && t != kMsgUserauthSuccess && t != kMsgUserauthPkOk) {
      return Failf("ssh: unexpected message {} during authentication", t);
    }
    return t;
  };
  // The query goes out before has_signature is set. A refusal here returns without signing
  // anything.
  if (how.query_first) {
    req.method_data = EncodeMethodData(pk);
    if (!t_->SendControl(Encode(req))) return Fail(ErrAborted);
    auto t = await();
    if (!t) return Fail(t.error());
    if (*t == kMsgUserauthFailure) return AuthResult::kRefused;
    if (*t != kMsgUserauthPkOk) return Failf("ssh: unexpected answer {} to a query", *t);
  }
  pk.has_signature = true;
  std::string_view sig_alg = SignatureAlgorithmFor(pk.algorithm);
  // These names are not passed to Sign. An RSA name is, since one RSA key can sign with different
  // hashes.
  if (sig_alg.starts_with("ecdsa") || sig_alg == "ssh-ed25519") sig_alg = {};
  auto sig = key.Sign(PublickeySignedData(t_->SessionId(), req, pk), sig_alg);
  if (!sig) return Fail(sig.error());
  pk.signature = *sig;
  if (how.corrupt_signature) pk.signature[pk.signature.size() - 3] ^= 0x01;
  req.method_data = EncodeMethodData(pk);
  if (!t_->SendControl(Encode(req))) return Fail(ErrAborted);
  auto t = await();
  if (!t) return Fail(t.error());
  return *t == kMsgUserauthSuccess ? AuthResult::kAccepted : AuthResult::kRefused;
}

void Client::Start() {
  // Moving the unique_ptr leaves the Transport at its address, which is why t_ stays usable.
  mux_ = std::make_shared<Mux>(std::move(transport_), SIZE_MAX);
  started_ = true;
  reader_ = std::thread([this] { ended_ = mux_->Run(nullptr); });
}

Result<std::shared_ptr<Channel>> Client::Open(std::string_view type, std::string_view extra) {
  return mux_->Open(type, extra);
}

Result<std::shared_ptr<Channel>> Client::OpenDirectTCPIP(std::string_view host, uint32_t port) {
  return Open("direct-tcpip", Encode(DirectTCPIP{std::string(host), port, "127.0.0.1", 40000}));
}

Result<bool> Client::GlobalRequest(std::string_view name, bool want_reply) {
  return mux_->GlobalRequest(name, want_reply, "");
}

base::Status Client::Wait() {
  // The reader writes ended_ as its last act, so joining first makes the read free of a race. A
  // second call skips the join and returns the same status.
  if (reader_.joinable()) reader_.join();
  return ended_;
}

base::Status Client::SendRaw(std::string payload) {
  if (!t_->SendControl(std::move(payload))) return Fail(ErrAborted);
  return {};
}

Result<std::string> Client::ReadMessage() { return t_->ReadMessage(); }

void Client::RequestRekey() { t_->RequestRekey(); }

void Client::Close() {
  // Aborts before joining: the join would otherwise wait for a connection that may never end.
  // Repeated calls are fine, and the destructor relies on this join, as destroying a joinable
  // std::thread terminates the process.
  if (t_ != nullptr) t_->Abort();
  if (reader_.joinable()) reader_.join();
}

}  // namespace tarno::server::sshserver::testutil
