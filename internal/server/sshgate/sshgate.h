// Package sshgate: the SSH jump gate. Users reach their guests with a plain `ssh -J`: the
// gate logs them in with an OpenSSH user certificate signed by a CA that their tenant
// registered, presents its own host certificate, and offers one service only, a
// direct-tcpip channel to port 22 of one of the tenant's guests, carried over the guest's
// host agent link. Every login and tunnel, allowed or refused, is audited.
//
// The package knows nothing of the store or the sync service: the server's set-up gives it
// function values for CA, VM and revocation look-ups, for opening tunnels and for audit.
// Those functions fail closed (a failed look-up answers "not found" or "revoked") and
// `audit` must never block.
//
// Threads: Serve runs the accept loop on the caller's thread; each connection runs on a
// thread of its own, each direct-tcpip channel on another, and each open tunnel copies on
// two. The look-up functions and `audit` are called from all of them at once. Close may be
// called from any thread.
//
// Owns: the connections and tunnels it accepted (closed on every way out); not the
// listener, which Serve only reads from.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/server/sshserver/sshserver.h"
#include "internal/sshkey/sshkey.h"

namespace tarno::server::sshgate {

// Connections that may be in their handshake at once; more are closed without a word.
inline constexpr size_t kMaxStartups = 64;
// Time allowed for a connection's whole handshake, authentication included.
inline constexpr base::Duration kHandshakeGrace = std::chrono::seconds(30);
// How many bytes of a requested host an audit event keeps.
inline constexpr size_t kAuditTargetBytes = 64;

// The tenant that registered this user CA (a plain public key); nullopt when none did or
// the look-up failed.
using UserCALookup = std::function<std::optional<std::string>(const sshkey::PublicKey& ca)>;

// A guest as the gate reaches it.
struct VMRef {
  std::string host_id;
  std::string vm_id;
};
// The tenant's live VM of that name; nullopt when there is none or the look-up failed.
using Resolver = std::function<std::optional<VMRef>(std::string_view tenant, std::string_view name)>;
// True only when the VM exists, is not tombstoned and belongs to the tenant.
using Authorizer = std::function<bool(std::string_view tenant, std::string_view vm_id)>;
// True when the tenant revoked that certificate serial, or the look-up failed.
using Revoker = std::function<bool(std::string_view tenant, uint64_t serial)>;

// A byte stream to a guest's port. Read returns at least one byte, 0 at the end of data,
// or an error; Close unblocks a Read or Write on another thread. One reader and one writer
// thread at a time.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Status Write(std::string_view data) = 0;
  virtual void Close() = 0;
};
// Opens a tunnel to `port` of the guest through its host's agent. The gate passes a context
// that never ends: the dialer's own time-outs bound it.
using Dialer = std::function<base::Result<std::unique_ptr<Tunnel>>(
    const base::Context& ctx, std::string_view host_id, std::string_view vm_id, uint32_t port)>;

// Records one audit event; must return at once. An empty tenant is the system's.
using Audit = std::function<void(std::string_view tenant, std::string_view action,
                                 const std::map<std::string, std::string>& detail)>;

struct Deps {
  // Presents the gate's Ed25519 host certificate.
  sshkey::Signer host_key;
  UserCALookup user_cas;
  Resolver resolve;
  Authorizer authorize;
  Dialer dial;
  Revoker is_revoked;  // may be empty: no revocation check
  Audit audit;         // may be empty: events are discarded
};

struct Options {
  size_t max_startups = kMaxStartups;
  base::Duration handshake_grace = kHandshakeGrace;
  const base::Clock* clock = nullptr;  // certificate validity; default: the system clock
  base::Logger* logger = nullptr;      // default: the process-wide logger
  // Key re-exchange limits of every connection (the server's defaults: 1 GiB, 1 hour).
  uint64_t rekey_bytes = uint64_t{1} << 30;
  base::Duration rekey_interval = std::chrono::hours(1);
};

// The authentication refusals, in the order they are checked (after these, the standard
// certificate check's own texts: revoked serial, unsupported critical option, not yet
// valid, expired, bad CA signature).
inline constexpr std::string_view kRefuseNotCert =
    "sshgate: only certificate authentication is accepted";
inline constexpr std::string_view kRefuseNotUserCert = "sshgate: not a user certificate";
inline constexpr std::string_view kRefuseUnknownCA =
    "sshgate: certificate not signed by a registered tenant CA";
inline constexpr std::string_view kRefuseNoPrincipals = "sshgate: certificate has no principals";

class Gate {
 public:
  // Fails when a required function is missing or the host key does not present an Ed25519
  // host certificate.
  static base::Result<std::unique_ptr<Gate>> New(Deps deps, Options opts = {});
  // Close, then waits for every connection's thread to end.
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Accepts connections until accepting fails, and returns that failure. `ln` must outlive
  // the call.
  base::Status Serve(sshserver::Listener& ln);
  // Ends Serve and every connection (open tunnels are closed); returns at once.
  void Close();

  // The authentication policy alone (what the SSH layer's callback runs), for tests.
  base::Result<sshserver::Permissions> Authenticate(const sshserver::AuthRequest& req) const;

  struct State;

 private:
  explicit Gate(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace tarno::server::sshgate
