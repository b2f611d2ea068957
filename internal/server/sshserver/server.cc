/*
 * Takes a connected socket through an SSH login and then serves its channels. Handshake checks the
 * config, runs the key exchange on a Transport, and lets an Authenticator loop over login requests
 * until one is accepted or the connection ends. On success the Transport moves into a Mux, so
 * Serve, Close and Info, which go through mux_, need a finished handshake. Cancelling the context
 * aborts the Transport during the handshake and closes the Mux while serving.
 */
#include <optional>

#include "internal/base/quote.h"
#include "internal/server/sshserver/auth.h"
#include "internal/server/sshserver/messages.h"
#include "internal/server/sshserver/mux.h"
#include "internal/server/sshserver/sshserver.h"
#include "internal/server/sshserver/transport.h"
#include "internal/sshkey/wire.h"

namespace tarno::server::sshserver {

using base::Error;
using base::Fail;
using base::Failf;
using base::Result;

base::Status CheckConfig(const ServerConfig& cfg) {
  if (!cfg.host_key) return Fail("ssh server: no host key");
  const sshkey::PublicKey& pub = cfg.host_key.Public();
  // Cert() is tested for null before its type is read, so the order of these conditions matters. A
  // user certificate fails here too, before the socket is used.
  if (pub.Type() != kHostKeyCertEd25519 || pub.Cert() == nullptr ||
      pub.Cert()->type != sshkey::CertType::kHost) {
    return Fail("ssh server: the host key must present an Ed25519 host certificate");
  }
  if (!cfg.authenticate) return Fail("ssh server: no authentication callback");
  if (cfg.max_auth_tries < 1) return Fail("ssh server: max_auth_tries must be at least 1");
  if (cfg.max_channels < 1) return Fail("ssh server: max_channels must be at least 1");
  if (cfg.rekey_bytes < 16 * 1024) return Fail("ssh server: rekey_bytes below 16 KiB");
  if (cfg.rekey_interval <= base::Duration::zero()) {
    return Fail("ssh server: rekey_interval must be positive");
  }
  return {};
}

namespace {

// The "publickey" exchange after the first key exchange, on the connection's thread.
class Authenticator {
 public:
  Authenticator(Transport& t, const ServerConfig& cfg, std::string remote_host)
      : t_(t), cfg_(cfg), remote_host_(std::move(remote_host)) {}

  struct Accepted {
    std::string user;
    sshkey::PublicKey key;
    Permissions perms;
  };

  // Reads one service request, then answers login requests until Try yields a user. An error
  // returned from here means that the connection is over; a refusal that leaves tries is answered
  // and the loop goes on.
  Result<Accepted> Run() {
    auto svc = t_.ReadMessage();
    if (!svc) return Fail(svc.error());
    auto name = DecodeServiceName(*svc, kMsgServiceRequest);
    if (!name) return Protocol(name.error());
    if (*name != "ssh-userauth") {
      t_.Disconnect(kDisconnectServiceNotAvailable, "service not available");
      return Failf("ssh: client asked for service {}", base::Quote(*name));
    }
    (void)t_.SendControl(EncodeServiceName(kMsgServiceAccept, "ssh-userauth"));
    for (;;) {
      auto msg = t_.ReadMessage();
      if (!msg) return Fail(msg.error());
      auto req = DecodeUserauthRequest(*msg);
      if (!req) return Protocol(req.error());
      if (req->service != "ssh-connection") {
        t_.Disconnect(kDisconnectServiceNotAvailable, "service not available");
        return Failf("ssh: client asked for service {}", base::Quote(req->service));
      }
      // Clients commonly send "none" to learn the accepted methods, so it gets the failure reply
      // without going through Refuse: it uses up no try and leaves last_refusal_ alone.
      if (req->method == "none") {
        SendFailure();
        continue;
      }
      if (req->method != "publickey") {
        if (auto st = Refuse(Error(fmt::format("ssh: authentication method {} is not accepted",
                                               base::Quote(req->method))));
            !st) {
          return Fail(st.error());
        }
        continue;
      }
      auto pk = DecodePublickeyAuth(req->method_data);
      if (!pk) return Protocol(pk.error());
      auto accepted = Try(*req, *pk);
      if (!accepted) return Fail(accepted.error());
      if (*accepted) return std::move(**accepted);
    }
  }

  const std::optional<Error>& LastRefusal() const { return last_refusal_; }

 private:
  // One "publickey" request: accepted, or answered (PK_OK, failure) and nullopt, or the
  // connection's end.
  Result<std::optional<Accepted>> Try(const UserauthRequest& req, const PublickeyAuth& pk) {
    auto key = RequestKey(pk.algorithm, pk.key_blob);
    if (!key) return Refused(key.error());
    // A query without a signature costs no try and does not reach the callback, so PK_OK tells the
    // client nothing about whether the key would be let in.
    if (!pk.has_signature) {
      (void)t_.SendControl(Encode(PkOk{pk.algorithm, pk.key_blob}));
      return std::nullopt;
    }
    // The signature is checked before anything else is asked about the key.
    sshkey::WireReader sig(pk.signature);
    // The signature blob starts with its own algorithm name. It has to be the one that belongs to
    // the requested key algorithm, so that a client cannot announce one and sign with another.
    auto sig_alg = sig.String("signature algorithm");
    if (!sig_alg || *sig_alg != SignatureAlgorithmFor(pk.algorithm) ||
        !key->Verify(PublickeySignedData(t_.SessionId(), req, pk), pk.signature)) {
      return Refused(Error("ssh: signature does not verify"));
    }
    auto perms = cfg_.authenticate(AuthRequest{req.user, *key, remote_host_});
    if (!perms) return Refused(perms.error());
    // The callback hands the address limit back in its permissions, so it can be applied only now.
    // A list that cannot be parsed refuses the login just as a mismatch does.
    if (auto it = perms->critical_options.find("source-address");
        it != perms->critical_options.end()) {
      auto allowed = sshkey::SourceAddressAllows(it->second, remote_host_);
      if (!allowed) {
        return Refused(Error::Wrap("certificate source-address", allowed.error()));
      }
      if (!*allowed) {
        return Refused(Error(fmt::format("source address {} is not permitted by the certificate",
                                         remote_host_)));
      }
    }
    (void)t_.SendControl(std::string(1, static_cast<char>(kMsgUserauthSuccess)));
    return Accepted{req.user, *key, std::move(*perms)};
  }

  Result<std::optional<Accepted>> Refused(const Error& why) {
    if (auto st = Refuse(why); !st) return Fail(st.error());
    return std::nullopt;
  }

  // Records a refusal; after max_auth_tries the connection ends.
  base::Status Refuse(const Error& why) {
    // Stored before the limit is tested, so that the refusal that uses up the last try is the one
    // Handshake reports. With max_auth_tries 3, two refusals are answered with a failure and the
    // third disconnects.
    last_refusal_ = why;
    if (++failures_ >= cfg_.max_auth_tries) {
      t_.Disconnect(kDisconnectNoMoreAuthMethods, "too many authentication failures");
      return Fail(Error("ssh: too many authentication failures"));
    }
    SendFailure();
    return {};
  }

  void SendFailure() { (void)t_.SendControl(Encode(UserauthFailure{{"publickey"}, false})); }

  std::unexpected<Error> Protocol(const Error& err) {
    t_.Abort();
    return Fail(err);
  }

  Transport& t_;
  const ServerConfig& cfg_;
  const std::string remote_host_;
  int failures_ = 0;
  std::optional<Error> last_refusal_;
};

}  // namespace

Result<std::unique_ptr<ServerConn>> ServerConn::Handshake(const base::Context& ctx, Socket sock,
                                                          const ServerConfig& cfg) {
  if (auto st = CheckConfig(cfg); !st) return Fail(st.error());
  std::unique_ptr<ServerConn> conn(new ServerConn());
  conn->remote_addr_ = sock.RemoteAddr();
  conn->remote_host_ = sock.RemoteHost();

  Transport::Options opts;
  opts.role = Transport::Role::kServer;
  opts.version = cfg.version;
  opts.host_key = cfg.host_key;
  opts.rekey_bytes = cfg.rekey_bytes;
  opts.rekey_interval = cfg.rekey_interval;
  auto t = std::make_unique<Transport>(std::move(sock), std::move(opts));
  Transport* tp = t.get();
  // tp stays valid when t is moved into the Mux, but the callback must be gone by then: from there
  // on Serve handles cancellation.
  auto reg = ctx.OnDone([tp] { tp->Abort(); });

  Authenticator auth(*tp, cfg, conn->remote_host_);
  // A recorded refusal outranks both the context's error and the transport's, which becomes its
  // cause: a client that leaves after a refused key is reported with the refusal.
  auto fail = [&](const Error& err) -> std::unexpected<Error> {
    reg.Reset();
    tp->Abort();
    // What the owner audits: why the client could not log in, when it tried.
    if (auth.LastRefusal()) return Fail(Error::WithCause(auth.LastRefusal()->Text(), err));
    if (auto cerr = ctx.Err()) return Fail(Error::Wrap("ssh: handshake", *cerr));
    return Fail(err);
  };

  if (auto st = tp->Handshake(); !st) return fail(st.error());
  auto accepted = auth.Run();
  if (!accepted) return fail(accepted.error());
  reg.Reset();
  // The context may have ended after the login was accepted but before the callback was removed;
  // the Transport would then be aborted already.
  if (auto cerr = ctx.Err()) return fail(*cerr);

  conn->user_ = std::move(accepted->user);
  conn->key_ = std::move(accepted->key);
  conn->perms_ = std::move(accepted->perms);
  conn->mux_ = std::make_shared<Mux>(std::move(t), cfg.max_channels);
  return conn;
}

ServerConn::~ServerConn() {
  if (mux_) mux_->Close();
}

base::Status ServerConn::Serve(const base::Context& ctx, ChannelHandler& handler) {
  auto reg = ctx.OnDone([this] { mux_->Close(); });
  auto st = mux_->Run(&handler);
  reg.Reset();
  // A cancelled context closes the Mux and so makes Run return; the context's error is the real
  // reason and is tested first.
  if (auto err = ctx.Err()) return Fail(*err);
  if (!st && st.error().Is(ErrPeerClosed)) return {};
  return st;
}

void ServerConn::Close() { mux_->Close(); }

ConnInfo ServerConn::Info() const {
  Transport& t = mux_->transport();
  const Algorithms algs = t.LastAlgorithms();
  return ConnInfo{t.PeerVersion(), algs.cipher_c2s, algs.cipher_s2c, t.StrictKex(),
                  t.KexCount()};
}

}  // namespace tarno::server::sshserver
