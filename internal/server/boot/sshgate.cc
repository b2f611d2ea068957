/*
 * Turns the SSH settings into one immutable gate setup and hands its parts to the rest of the
 * server. SetupSSHGate comes first, since the wiring functions take its result and treat a null
 * pointer as no gate, which spares the caller a branch. The API then gets the CA line and the
 * advertised address, and the sync service gets a signer built from the host CA. The delegation
 * keyring is created and swept with or without a gate.
 */
#include "internal/server/boot/sshgate.h"


#include "internal/base/context.h"
#include "internal/base/quote.h"
#include "internal/base/url.h"
#include "internal/server/api/api.h"

namespace tarno::server::boot {

namespace {

// Compares the host as SplitHostPort returns it, without brackets: "[::]:2222" arrives here as
// "::".
bool Unspecified(std::string_view host) { return host == "0.0.0.0" || host == "::"; }

class guestHostCertSigner final : public syncsvc::HostCertSigner {
 public:
  guestHostCertSigner(sshkey::Signer ca, const base::Clock& clock)
      : ca_(std::move(ca)), clock_(clock) {}

  base::Result<std::string> SignHostCert(const sshkey::PublicKey& key,
                                         std::string_view principal) override {
    // The principal goes in twice, as the only entry of the list and as the key id. The clock is
    // read on each call, so a certificate is dated from its signing, not from start-up.
    auto cert = sshca::SignHostCert(ca_, key, {std::string(principal)}, principal, clock_.Now(),
                                    sshca::HostCertTTL);
    if (!cert) return base::Fail(cert.error());
    return sshkey::AuthorizedKeyLine(*cert) + "\n";
  }

 private:
  const sshkey::Signer ca_;
  const base::Clock& clock_;
};

}  // namespace

std::string GateAddr(std::string_view listen, std::string_view domain) {
  auto hp = base::SplitHostPort(listen);
  std::string host(domain);
  if (host.empty()) {
    if (!hp || hp->host.empty() || Unspecified(hp->host)) return "";
    host = hp->host;
  }
  // A listen value without a port does not parse, so "gate.example" with the domain "ssh.example"
  // becomes "ssh.example:22".
  const std::string port = hp && !hp->port.empty() ? hp->port : "22";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string GateDomain(std::string_view listen, std::string_view domain) {
  if (!domain.empty()) return std::string(domain);
  auto hp = base::SplitHostPort(listen);
  if (hp && !hp->host.empty()) return hp->host;
  return "localhost";
}

base::Result<std::shared_ptr<const SSHGateSetup>> SetupSSHGate(std::string_view kek,
                                                               const config::Config& cfg,
                                                               base::Logger& log) {
  if (cfg.ssh_listen.empty()) return nullptr;
  if (cfg.ssh_ca_key.empty() || cfg.ssh_host_key.empty()) {
    return base::Fail("ssh_ca_key and ssh_host_key are required when ssh_listen is set");
  }
  // Checked before the CA is opened, so a refused configuration leaves no key file behind.
  if (GateAddr(cfg.ssh_listen, cfg.ssh_gate_domain).empty()) {
    return base::Failf(
        "ssh_gate_domain is required when ssh_listen binds every interface (got {}): a bind "
        "says which interfaces to accept on, not what to call the machine, so the gate has no "
        "name to advertise and its host certificate would name localhost, which every remote "
        "client refuses against the name it dialed. Set ssh_gate_domain to the name clients "
        "dial, or bind one concrete address (127.0.0.1 for a plane only its own machine "
        "reaches)",
        base::Quote(cfg.ssh_listen));
  }
  auto ca = sshca::CA::New(cfg.ssh_ca_key, cfg.ssh_host_key, kek, log);
  if (!ca) return base::Failw(ca.error(), "ssh ca");
  std::string host_ca = ca->HostCAAuthorizedKey();
  host_ca.pop_back();  // the line break
  log.Info("ssh jump gate configured", {{"listen", cfg.ssh_listen}, {"host_ca", host_ca}});
  return std::make_shared<const SSHGateSetup>(
      SSHGateSetup{std::move(*ca), cfg.ssh_listen, cfg.ssh_gate_domain});
}

void WireAPI(const SSHGateSetup* gate, api::API& a) {
  if (gate == nullptr) return;
  a.SetSSHCAAuthorizedKey(gate->ca.HostCAAuthorizedKey());
  a.SetSSHGate(GateAddr(gate->listen, gate->domain));
}

void WireSync(const SSHGateSetup* gate, syncsvc::Service& svc, const base::Clock& clock) {
  if (gate == nullptr) return;
  svc.SetHostCertSigner(GuestHostCertSigner(gate->ca.HostCA(), clock));
}

std::shared_ptr<delegation::Keyring> StartDelegations(const SSHGateSetup* gate, api::API& a,
                                                      const base::Clock& clock,
                                                      base::TaskGroup& tasks,
                                                      const base::Context& life) {
  auto keyring = std::make_shared<delegation::Keyring>(clock, std::string(kGuestLoginUser));
  if (gate != nullptr) a.SetDelegations(keyring.get());
  // The task captures its own reference, which keeps the keyring alive until the sweeps return.
  // The API holds only a raw pointer, so the caller must keep the returned one for as long as the
  // API uses it.
  tasks.Go([keyring, life] {
    delegation::RunSweeps(life, *keyring, delegation::kSweepInterval);
  });
  return keyring;
}

std::shared_ptr<syncsvc::HostCertSigner> GuestHostCertSigner(sshkey::Signer ca,
                                                             const base::Clock& clock) {
  return std::make_shared<guestHostCertSigner>(std::move(ca), clock);
}

}  // namespace tarno::server::boot
