// Start-up's part for SSH access: the server SSH CA and what it hands to the API, the sync
// service and the delegation keyring. Kept in one place so that the steps move together
// when start-up changes shape. The gate's listener itself comes with the gate.
//
// Thread-safety: SetupSSHGate and the Wire*/StartDelegations calls belong to start-up's
// thread, before the HTTP server serves. An SSHGateSetup is immutable afterwards, and the
// signer GuestHostCertSigner makes may be called from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/taskgroup.h"
#include "internal/server/config/config.h"
#include "internal/server/delegation/keyring.h"
#include "internal/server/sshca/sshca.h"
#include "internal/server/syncsvc/syncsvc.h"

namespace tarno::server::api {
class API;
}

namespace tarno::server::boot {

// The guest login user that delegated certificates must name.
inline constexpr std::string_view kGuestLoginUser = "ubuntu";

// The configured SSH gate: the CA and the addresses it is known by.
struct SSHGateSetup {
  sshca::CA ca;
  std::string listen;  // ssh_listen
  std::string domain;  // ssh_gate_domain
};

// The address the gate advertises ("host:port", the host bracketed when it holds ":"); ""
// when neither `domain` nor a concrete host in `listen` names it.
std::string GateAddr(std::string_view listen, std::string_view domain);

// The principal of the gate's own host certificate: `domain`, else the host of `listen`,
// else "localhost".
std::string GateDomain(std::string_view listen, std::string_view domain);

// Without ssh_listen: nullptr and no error. Otherwise checks ssh_ca_key, ssh_host_key and
// that the gate has an address to advertise, loads or creates both key files ("ssh ca: %w")
// and logs "ssh jump gate configured" with the CA's public key. Start-up returns its error
// unchanged.
base::Result<std::shared_ptr<const SSHGateSetup>> SetupSSHGate(std::string_view kek,
                                                               const config::Config& cfg,
                                                               base::Logger& log = base::Log());

// With a gate: the API serves the CA key and shows the gate address. Without: nothing.
void WireAPI(const SSHGateSetup* gate, api::API& a);

// With a gate: the sync service certifies guests' host keys with the CA, dated by `clock`
// (the server's, which the delegation keyring also reads). Without: nothing. `clock` must
// outlive the service's use of the signer.
void WireSync(const SSHGateSetup* gate, syncsvc::Service& svc, const base::Clock& clock);

// The delegation keyring on `clock`, swept every kSweepInterval by a task of `tasks` until
// `life` ends; the API gets it only with a gate. The keyring must outlive that task and
// the API's use of it.
std::shared_ptr<delegation::Keyring> StartDelegations(const SSHGateSetup* gate, api::API& a,
                                                      const base::Clock& clock,
                                                      base::TaskGroup& tasks,
                                                      const base::Context& life);

// Host certificates of guests: the one principal given, which is also the key id, valid for
// sshca::HostCertTTL from the current second, as an authorized_keys line with a line feed.
std::shared_ptr<syncsvc::HostCertSigner> GuestHostCertSigner(sshkey::Signer ca,
                                                             const base::Clock& clock);

}  // namespace tarno::server::boot
