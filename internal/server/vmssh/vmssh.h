// Package vmssh: SSH client connections from the server into a tenant's guest, for the MCP
// tools that run commands and move files there.
//
// The server holds no tenant signing key: it logs in as the guest login user with the
// tenant's live delegation (a key the delegation keyring keeps in memory, with a user
// certificate the tenant's own CA signed). It reaches the guest's port 22 only through a
// tunnel over the guest's host agent link, and it trusts the guest only through the host
// certificate the server SSH CA issued for "<tenant>.<vm>". Because libssh cannot check host
// certificates, the certificate recorded on the VM row is checked here, and the host key
// the guest proves in the key exchange must be the certified one.
//
// When anything is missing, Dial refuses with a long message meant to be shown verbatim to
// the user or assistant, saying what to do next.
//
// Threads: a Dialer holds no state of its own and may be used from any number of threads
// at once; every Dial makes its own tunnel and connection. A Conn belongs to the thread
// that uses its session (libssh sessions are single-threaded), except Shutdown, which any
// thread may call. Each Conn runs two pump threads of its own, joined when it is destroyed.
//
// Owns: nothing beyond each Conn, which owns its libssh session, socket pair, pumps and
// tunnel. The collaborators (TCPDialer, Credentials, the lookup) are borrowed and must
// outlive the Dialer and every Dial in progress.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/server/vmssh/conn.h"
#include "internal/sshkey/sshkey.h"

namespace tarno::server::vmssh {

// The time the whole SSH handshake may take, counted from the tunnel being open.
inline constexpr base::Duration kHandshakeLimit = std::chrono::seconds(15);

// The guest's login refused every offered credential (libssh's SSH_AUTH_DENIED).
inline const base::Error ErrAuthDenied =
    base::Error::Sentinel("ssh: unable to authenticate: the guest accepted no offered credential");

// A guest as the dialer sees it.
struct VM {
  std::string HostID;
  std::string VMID;
  // The VM row holds an SSH host certificate.
  bool HostCertified = false;
  // That certificate as recorded (authorized_keys text); the dialer checks it and pins the
  // key it certifies, since libssh cannot check a host certificate itself.
  std::string HostCert;
  // "SHA256:..." of the user CAs frozen onto the VM when it was created, in stored order;
  // an entry is empty for a CA without a recorded fingerprint; empty when none recorded.
  std::vector<std::string> TrustedCAFingerprints;
};

// The tenant's VM of that name; nullopt when there is none (or it may not be reached).
using VMLookup = std::function<std::optional<VM>(std::string_view tenant, std::string_view name)>;

// Where the delegated credential comes from.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // The signer of the tenant's live delegation (it presents the tenant-signed certificate);
  // nullopt when there is none.
  virtual std::optional<sshkey::Signer> Delegated(std::string_view tenant) = 0;
  // Whether the tenant registered at least one SSH user CA.
  virtual base::Result<bool> TenantHasUserCA(std::string_view tenant) = 0;
};

// Opens TCP tunnels to guests through their host's agent.
class TCPDialer {
 public:
  virtual ~TCPDialer() = default;
  // `ctx` bounds only the opening; afterwards the stream carries raw bytes until closed.
  virtual base::Result<std::unique_ptr<TCPStream>> OpenTCP(const base::Context& ctx,
                                                           std::string_view host_id,
                                                           std::string_view vm_id,
                                                           uint32_t port) = 0;
};

// The MCP tools' SSH client into one tenant's guests.
struct Dialer {
  std::string Tenant;
  std::string VMUser;  // the guest login user, "ubuntu"
  TCPDialer* TCP = nullptr;
  VMLookup Lookup;
  Credentials* Creds = nullptr;
  // The server SSH CA's public key; empty when the server has no SSH CA (no gate).
  sshkey::PublicKey HostCA;
  // Absolute URL of the delegation route, quoted in refusals; empty shows the bare path.
  std::string DelegationsURL;

  // Tests shorten the handshake limit and move the clock that certificates are judged by.
  base::Duration HandshakeLimit = kHandshakeLimit;
  const base::Clock* Clock = nullptr;  // default: the system clock

  // The tenant, a dot and the VM name: the guest principal and the name the gate reaches
  // the VM by. Contacts nothing and never fails.
  base::Result<std::string> ConnectName(const base::Context& ctx, std::string_view vm_name) const;

  // A logged-in connection to the tenant's VM `vm_name`; the caller owns it, and destroying
  // it closes the tunnel. The failures, in the order they are checked:
  //   no HostCA          "remote exec is unavailable: this control plane has no SSH CA configured"
  //   no delegation      "[no user CA paragraph]no live SSH delegation for tenant <quoted>. ..."
  //                      (or "looking up this tenant's SSH CAs failed")
  //   no such VM         "no VM named <quoted>"
  //   no host cert       "vm <name> predates certified host keys: ..."
  //   tunnel             "vm <name> unreachable: <cause>"
  //   handshake          "vm <name> ssh handshake: <cause>", or when the guest refused the
  //                      login, one of the explanations of HandshakeError.
  // The tunnel is closed on every failure after it was opened. `ctx` bounds the tunnel's
  // opening and, with HandshakeLimit, the handshake; it does not bound the connection.
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx,
                                           std::string_view vm_name) const;
};

// ---- Refusal texts (refusal.cc) ----

// What the dialer can tell about CA trust when the guest refuses the delegated certificate.
struct CertTrust {
  std::string DelegatedCA;            // fingerprint of the delegation's CA; "" when unknown
  std::vector<std::string> VMTrusts;  // the VM's TrustedCAFingerprints
};

// The message for a tenant without a live delegation (the prefix only when it has no CA).
std::string NoDelegationMessage(std::string_view tenant, bool has_user_ca,
                                std::string_view delegations_url, std::string_view vm_user);

// "SHA256:..." of the CA that signed the signer's certificate; "" for a plain key.
std::string DelegatedCAFingerprint(const sshkey::Signer& signer);

// True only when the delegated CA is known, the VM recorded a set without empty entries,
// and none of them is the delegated CA.
bool ExcludesDelegatedCA(const CertTrust& trust);

// The clause that says what is known of the VM's frozen set, for the long refusal.
std::string SetClause(const CertTrust& trust);

// The failure of a handshake: "vm <name> ssh handshake: <cause>" unless `err` Is
// ErrAuthDenied; then the explanation of why the guest may refuse the certificate.
base::Error HandshakeError(std::string_view vm_name, const base::Error& err,
                           const CertTrust& trust);

// ---- The host check (hostcheck.cc) ----

// Checks the host certificate recorded for the guest: an OpenSSH certificate of the host
// type, signed by a key equal to `host_ca`, naming `principal`, valid at `now`, with no
// critical option and a signature that verifies. Returns the certified plain key, which the
// guest must then prove it holds.
base::Result<sshkey::PublicKey> CheckRecordedHostCert(std::string_view cert_text,
                                                      const sshkey::PublicKey& host_ca,
                                                      std::string_view principal,
                                                      base::Clock::TimePoint now);

}  // namespace tarno::server::vmssh
