#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/server/sshgate/sshgate.h"
#include "internal/server/sshgate/state.h"

namespace tarno::server::sshgate {

using base::Fail;
using base::Result;

bool Gate::State::TakeSlot() {
  std::lock_guard lk(mu);
  if (starting >= opts.max_startups) return false;
  ++starting;
  return true;
}

void Gate::State::ReleaseSlot() {
  std::lock_guard lk(mu);
  --starting;
}

std::string Truncate(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

namespace {

// The standard check with the gate's rules, for one offered key whose signature verified.
Result<sshserver::Permissions> Check(const Gate::State& st, const sshserver::AuthRequest& req) {
  const sshkey::Certificate* cert = req.key.Cert();
  if (cert == nullptr) return Fail(std::string(kRefuseNotCert));
  if (cert->type != sshkey::CertType::kUser) return Fail(std::string(kRefuseNotUserCert));
  auto tenant = st.deps.user_cas(cert->signature_key);
  if (!tenant) return Fail(std::string(kRefuseUnknownCA));
  if (cert->principals.empty()) return Fail(std::string(kRefuseNoPrincipals));

  sshkey::CertCheck check;
  check.now = st.clock->Now();
  // The login name is only audited: the certificate is held to its own first principal.
  check.principal = cert->principals.front();
  check.supported_critical_options = {"source-address"};
  if (st.deps.is_revoked) {
    // The CA's tenant again, at the moment of the check: a CA removed meanwhile revokes.
    check.is_revoked = [&st, cert](uint64_t serial) {
      auto owner = st.deps.user_cas(cert->signature_key);
      return !owner || st.deps.is_revoked(*owner, serial);
    };
  }
  if (auto ok = sshkey::CheckCertificate(*cert, check); !ok) return Fail(ok.error());

  sshserver::Permissions perms;
  for (const auto& opt : cert->critical_options) {
    // Only "source-address" passes the check above; the SSH layer enforces it.
    auto value = sshkey::CertOptionValue(opt);
    if (!value) return Fail(base::Error::Wrap("certificate source-address", value.error()));
    perms.critical_options[opt.name] = *value;
  }
  perms.extensions["tenant"] = *tenant;
  perms.extensions["cert_serial"] = std::to_string(cert->serial);
  perms.extensions["cert_key_id"] = cert->key_id;
  return perms;
}

}  // namespace

Result<std::unique_ptr<Gate>> Gate::New(Deps deps, Options opts) {
  if (!deps.user_cas || !deps.resolve || !deps.authorize || !deps.dial) {
    return Fail("sshgate: the CA, VM and dial functions are required");
  }
  if (opts.max_startups < 1) return Fail("sshgate: max_startups must be at least 1");
  auto st = std::make_shared<State>();
  st->clock = opts.clock ? opts.clock : &base::SystemClock();
  st->log = opts.logger ? opts.logger : &base::Log();
  st->cfg.host_key = deps.host_key;
  st->cfg.rekey_bytes = opts.rekey_bytes;
  st->cfg.rekey_interval = opts.rekey_interval;
  // The state outlives every connection, and with it this callback.
  State* raw = st.get();
  st->cfg.authenticate = [raw](const sshserver::AuthRequest& req) { return Check(*raw, req); };
  if (auto ok = sshserver::CheckConfig(st->cfg); !ok) return Fail(ok.error());
  st->deps = std::move(deps);
  st->opts = opts;
  return std::unique_ptr<Gate>(new Gate(std::move(st)));
}

Gate::~Gate() {
  Close();
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->connections == 0; });
}

void Gate::Close() { st_->stop.Cancel(); }

Result<sshserver::Permissions> Gate::Authenticate(const sshserver::AuthRequest& req) const {
  return Check(*st_, req);
}

base::Status Gate::Serve(sshserver::Listener& ln) {
  for (;;) {
    auto sock = ln.Accept(st_->stop);
    if (!sock) return Fail(sock.error());
    // A flood is shed here, before a thread or any cryptographic work is spent on it.
    if (!st_->TakeSlot()) {
      st_->log->Warn("sshgate shed connection: too many starting",
                     {{"remote", sock->RemoteHost().empty() ? sock->RemoteAddr()
                                                            : sock->RemoteHost()}});
      sock->Close();
      continue;
    }
    {
      std::lock_guard lk(st_->mu);
      ++st_->connections;
    }
    std::thread([st = st_, s = std::move(*sock)]() mutable {
      HandleConn(st, std::move(s));
      std::lock_guard lk(st->mu);
      --st->connections;
      st->cv.notify_all();
    }).detach();
  }
}

}  // namespace tarno::server::sshgate
