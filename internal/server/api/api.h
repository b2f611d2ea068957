// The control plane's HTTP face: the REST API under "/api/v1/" and the browser sign-in
// under "/auth/".
//
// Start-up creates exactly one API (New), hands it the optional collaborators through its
// setters before the HTTP server serves, mounts Handler() at "/api/" and AuthHandler() at
// "/auth/", puts the MCP endpoint behind UserAuth, and calls Close() after the HTTP
// server's drain. Every REST route is one row of routeTable (routes.h); Handler() turns
// the rows that have a handler into the router, so binding a later route is a change of
// its row alone.
//
// Who may call: New, the setters and Close from start-up's thread; Handler, AuthHandler,
// UserAuth, URL and the route handlers from any thread (handlers run concurrently, one per
// request). Ownership: the API does not own the store, registry, hub, clock or logger;
// they must outlive it. It owns its notifier, the sign-in flow, the stream tickets and the
// live state's snapshot hub, whose thread runs from New until Close.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/relmanifest/relmanifest.h"
#include "internal/server/api/console.h"
#include "internal/server/api/limiter.h"
#include "internal/server/api/notifier.h"
#include "internal/server/api/snapshot_hub.h"
#include "internal/server/api/tickets.h"
#include "internal/server/api/types/types.h"
#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/response.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/oidc/oidc.h"
#include "internal/server/registry/registry.h"
#include "internal/server/store/records.h"

namespace tarno::server::store {
class Store;
}
namespace tarno::server::hub {
class Hub;
}
namespace tarno::server::delegation {
class Keyring;
}

namespace tarno::server::release {
struct Feature;
}

namespace tarno::server::api {

class authFlow;

// The latest release, for agent-version hints and upgrade offers. Implemented over the
// release poller; safe from any thread.
class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  // The last manifest fetched, or null while none has been.
  virtual std::shared_ptr<const relmanifest::Manifest> Latest() const = 0;
};

// An outstanding agent upgrade offer.
struct PendingUpgrade {
  std::string version;
  base::Duration age{0};
  bool found = false;
};

// Agent upgrade offers, kept by the server end of the agent link; safe from any thread.
class AgentUpgrader {
 public:
  virtual ~AgentUpgrader() = default;
  virtual void ClearAgentUpgrade(std::string_view host_id) = 0;
  virtual void OfferAgentUpgrade(std::string_view host_id, std::string_view version,
                                 std::string_view url, std::string_view sha256) = 0;
  virtual PendingUpgrade PendingAgentUpgrade(std::string_view host_id) const = 0;
};

// Browser sign-in settings, from the configuration's "oidc" object.
struct OIDCConfig {
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;  // may be empty
  std::string PublicURL;     // the console's external base URL
  std::vector<std::string> AllowedDomains;
  std::vector<std::string> AllowedIdentities;
};

// The default base image of one host architecture.
struct DefaultImage {
  std::string URL;
  std::string SHA256;
};

// The API's own settings, built by start-up from the configuration file.
struct Config {
  std::string HostSecret;  // the host-credential key
  std::map<std::string, DefaultImage, std::less<>> DefaultImages;  // architecture → image
  std::string ServerCertSHA256;
  std::string AdvertiseHTTP;
  std::string AdvertiseQUIC;
  OIDCConfig OIDC;
};

// The authenticated caller, attached to the request by user authentication.
struct Principal {
  std::string Tenant;
};

// The largest JSON request body the API reads; a longer one answers 400 "bad request".
inline constexpr size_t kMaxJSONBodyBytes = 1 << 20;

// The largest enrollment body read; a longer one answers 400 "bad request" (its attempt
// still spends a token of the limiter).
inline constexpr size_t kMaxEnrollBodyBytes = 16384;

// The largest cloud_init a VM may carry, after the SSH key was merged into it: its host's
// whole desired state must fit one message to the agent, and the guest's seed disk holds
// at most 1 MiB.
inline constexpr size_t kMaxCloudInitBytes = 256 * 1024;

// How often the background sweeps run, and how long a VM tombstoned on a host that is not
// online is left for its agent before the server deletes it itself.
inline constexpr std::chrono::seconds kSweepInterval{2};
inline constexpr std::chrono::minutes kAbandonedVMReapGrace{15};

// The live state: rebuilt once per kLiveTick besides on every notification; an event
// stream with nothing new sends a keep-alive comment every kEventPingEvery.
inline constexpr std::chrono::seconds kLiveTick{1};
inline constexpr std::chrono::seconds kEventPingEvery{15};

// Collaborators of the API besides its required arguments; unset ones take the real thing.
struct Options {
  const base::Clock* clock = nullptr;  // default: base::SystemClock()
  base::Logger* logger = nullptr;      // default: base::Log()
  // n random bytes as 2n lowercase hex characters (sign-in states, stream tickets);
  // default: random::Hex.
  std::function<std::string(size_t)> random_hex;
  oidc::Options oidc;  // the sign-in client's clock, time-out and answer cap
  // How often the live state is rebuilt without a notification (what agents report).
  std::chrono::milliseconds live_tick = kLiveTick;
};

class API {
 public:
  // Copies `cfg`; creates the notifier and the sign-in flow over the store and a copy of
  // the OIDC settings. Nothing is contacted yet: the identity provider is discovered at the
  // first sign-in.
  static std::unique_ptr<API> New(Config cfg, store::Store& st, registry::Registry& reg,
                                  hub::Hub& hub, Options options = {});
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // The advertised SSH gate address ("host:port") that GET /api/v1/me shows; "" until set.
  // Start-up only, before serving.
  void SetSSHGate(std::string address);
  // The latest-release source and the upgrade-offer keeper; both must outlive the API.
  // Without them host listings carry no update hints and upgrade-agent answers 503.
  // Start-up only, before serving.
  void SetReleaseSource(const ReleaseSource* source) { release_ = source; }
  void SetAgentUpgrader(AgentUpgrader* upgrader) { upgrader_ = upgrader; }

  // The background sweeps: every kSweepInterval, sweepTick with the clock's time, until
  // `ctx` ends. Blocks; start-up runs it on a task of its own that shutdown ends.
  void StartBackground(const base::Context& ctx);
  // One tick of the sweeps: removes drained decommissioned hosts, reaps VMs tombstoned
  // kAbandonedVMReapGrace ago on hosts that are not online, and notifies when either
  // changed something. Only the sweep task calls it (tests call it directly).
  bool sweepTick(base::TimePoint now);

  // The server SSH CA's public key as an authorized_keys line ending in a line break, which
  // GET /api/v1/ssh-ca serves; without it that route answers 404. Start-up only, before
  // serving, and only with the SSH gate.
  void SetSSHCAAuthorizedKey(std::string text);

  // The delegation keyring; without it every delegation route answers 503. Start-up only,
  // before serving, and only with the SSH gate. The keyring must outlive the API.
  void SetDelegations(delegation::Keyring* keyring);

  // Opens the console tunnels of the console WebSocket (start-up sets the sync service);
  // without one that route answers 503 "console unavailable". Start-up only, before
  // serving.
  void SetConsoleDialer(std::shared_ptr<ConsoleDialer> dialer);

  // A router for everything under "/api/": the rows of routeTable that have a handler,
  // the user routes behind user authentication. Each call builds an independent router
  // over this API (start-up builds one for the server and one for in-process calls). Its
  // Inspect answers requests to user routes that carry no credential with 401 from the
  // head, caps JSON bodies at kMaxJSONBodyBytes and passes longer ones on cut short (so
  // they answer 400 "bad request"): mount it with RouteOptions::inspect.
  httpserver::Router Handler();

  // A router with exactly "GET /auth/login", "GET /auth/callback" and "POST /auth/logout".
  httpserver::Router AuthHandler();

  // `next` behind user authentication: a "Bearer tarno_pat_…" token (401 "invalid token"
  // when it matches no live token), else the "tarno_session" cookie, else 401 "sign in
  // required". The caller's Principal is attached to the request.
  httpserver::Handler UserAuth(httpserver::Handler next);

  // public_url without trailing "/", followed by `path`; `path` alone when it is empty.
  std::string URL(std::string_view path) const;

  // Stops what the API runs on its own. Start-up calls it after the HTTP server's drain.
  void Close();

  // ---- Route handlers, bound to their rows in routeTable ----
  // GET /api/v1/vms/{id}/console/ws (consolews.cc).
  void handleConsoleWS(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleMe(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleCreateAPIToken(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleListAPITokens(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleRevokeAPIToken(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleSSHCA(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleUploadUserCA(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleListUserCAs(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleDeleteUserCA(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleRevokeSSHCert(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleListRevokedSSHCerts(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleBeginDelegation(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleCompleteDelegation(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleGetDelegation(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleRevokeDelegation(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleEnroll(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleCreateEnrollToken(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleListHosts(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleDecommissionHost(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleRevokeCredential(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleUpgradeAgent(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleListVMs(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleCreateVM(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handlePatchVM(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleDeleteVM(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleRestoreVM(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleMintStreamTicket(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleEvents(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleListAudit(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleListVMEvents(httpserver::ResponseWriter& w, const httpserver::Request& r);

  // The tenant of the request's "ticket" query parameter (its first value; absent reads as
  // ""), spending the ticket; nothing when it is missing, unknown, spent or expired. The
  // ticket routes call it as their authentication, then answer 401 "unauthorized" without
  // a tenant.
  std::optional<std::string> spendTicket(const httpserver::Request& r);
  void handleCreateExposure(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleListExposures(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleDeleteExposure(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleCreateVolumeClaim(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleListVolumeClaims(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleGetVolumeClaim(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleDeleteVolumeClaim(httpserver::ResponseWriter& w, const httpserver::Request& r);

  // The enrollment limiter's decision from a request head: 429 "rate limited" when the
  // client's bucket is empty (a token is spent either way). Runs on an I/O thread.
  std::optional<httpserver::HeadAnswer> enrollHead(const httpserver::Request& head);

  // ---- Shared by the host, VM and live-state answers ----

  // A host as the API shows it, from its row, allocation and live state (nullopt: unknown).
  types::Host toHostResponse(const store::Host& h, const store::Alloc& allocated,
                             const std::optional<registry::HostState>& live,
                             std::string_view latest_version) const;
  // A VM as the API shows it; `live` is its host's state (nullopt: unknown).
  types::VM toVMResponse(const store::VM& vm,
                         const std::optional<registry::HostState>& live) const;
  // The version of the latest manifest; "" without a source or before the first fetch.
  std::string latestVersion() const;

  // Registry readings by host id, each host read once per answer so that one answer is
  // consistent with itself; hostsOf and vmsOf add the ones they miss.
  using HostStates = std::map<std::string, std::optional<registry::HostState>, std::less<>>;
  // The listings of GET /api/v1/hosts and GET /api/v1/vms for `tenant`, from rows already
  // read, in their order; the live state snapshots are made of the very same.
  std::vector<types::Host> hostsOf(std::string_view tenant, const store::FleetSnapshot& fleet,
                                   HostStates& states, std::string_view latest_version) const;
  std::vector<types::VM> vmsOf(std::string_view tenant, const std::vector<store::VM>& vms,
                               HostStates& states) const;
  // The live state of each of `tenants`: one store snapshot, one registry reading per
  // host, one encoded StateSnapshot per tenant. The snapshot hub's build.
  base::Result<std::map<std::string, Snapshot>> marshalSnapshots(
      const std::vector<std::string>& tenants) const;

  // Answers 409 with the agent-version floor refusal and returns true when the host's agent
  // is not known to carry `feature`: it reports a version below the gate, or none, or (with
  // judge_offline) it is not reporting at all.
  bool refuseBelowFloor(httpserver::ResponseWriter& w, std::string_view host_id,
                        bool judge_offline, const release::Feature& feature);

  // The claims named by a VM creation, as claim ids in request order, or a refusal.
  struct ClaimResolution {
    std::vector<std::string> ids;
    std::string refusal;  // "" when resolved
    int status = 0;
  };
  base::Result<ClaimResolution> resolveClaims(std::string_view tenant, std::string_view host_id,
                                              const std::vector<std::string>& refs);

  // ---- Helpers every handler shares ----

  // Appends an audit row under `tenant` with `detail` as a JSON object (keys in ascending
  // order); a failure is logged at warning level and does not change the answer.
  void audit(std::string_view tenant, std::string_view action,
             const std::map<std::string, std::string>& detail);
  // The same row's text, for a change that writes it in its own transaction.
  static store::AuditNote auditNote(std::string_view action,
                                    const std::map<std::string, std::string>& detail);

  // Wakes the live state of every watching tenant; never blocks.
  void notify() { notif_.notify(); }

  // The change notifier, for the live state that subscribes to it.
  notifier& changes() { return notif_; }
  // The live state's hub, which the event streams subscribe to.
  SnapshotHub& snapshots() { return *snap_; }

 private:
  API(Config cfg, store::Store& st, registry::Registry& reg, hub::Hub& hub, Options options);
  void userAuth(const httpserver::Handler& next, httpserver::ResponseWriter& w,
                const httpserver::Request& r);
  // The tenant a user-CA or delegation route acts on: the "{tenant}" path value when the
  // route has one and it is not empty, else the caller's; nothing (403 "forbidden" already
  // answered) unless it is the caller's own.
  std::optional<std::string> userCATenant(httpserver::ResponseWriter& w,
                                          const httpserver::Request& r);
  // userCATenant behind the keyring: 503 "this control plane has no SSH CA configured"
  // without one.
  std::optional<std::string> delegationTenant(httpserver::ResponseWriter& w,
                                              const httpserver::Request& r);

  // Admission of a new VM under volumeMu_: the capacity check on an online host, the
  // desired-state size check, then the insert. A refusal text (409) or the insert's error.
  struct Admission {
    std::string refusal;
  };
  // The host {id} of the request when the caller may act on it; otherwise nullopt with 404
  // "host not found" (or 500) answered.
  std::optional<store::Host> ownedHost(httpserver::ResponseWriter& w, const httpserver::Request& r);
  // Creates `vm` with its "vm.create" audit row in one transaction.
  base::Result<Admission> admitAndCreateVM(std::string_view host_name, const store::VM& vm);

  // The VM {id} of an exposure route when the caller's tenant owns it (tombstoned ones
  // too); otherwise nullopt with 404 "not found" (or 500) answered.
  std::optional<store::VM> exposureVM(httpserver::ResponseWriter& w, const httpserver::Request& r);
  // The host's uplink address ("" when unknown) and the exposure states of its latest
  // report (nullopt when the registry has no state for it).
  struct HostFacing {
    std::string addr;
    std::optional<std::vector<registry::ExposureStatus>> states;
  };
  HostFacing hostFacing(std::string_view host_id);

  // The live claim {id} when the caller's tenant owns it; otherwise nullopt with 404 "not
  // found" (or 500) answered.
  std::optional<store::VolumeClaim> ownedClaim(httpserver::ResponseWriter& w,
                                               const httpserver::Request& r);
  // Whether a new claim of `size_gb` may go on the host: a refusal (text and status) or
  // an error of the reads; an empty refusal admits. Called under volumeMu_.
  struct VolumeAdmission {
    std::string refusal;
    int status = 0;
  };
  base::Result<VolumeAdmission> admitVolumeHost(std::string_view tenant, std::string_view host_id,
                                                int64_t size_gb);
  bool sweepDecommissioned();
  bool sweepAbandonedVMs(base::TimePoint now);
  // The shared body of PATCH, DELETE and restore of a VM.
  void mutateVM(httpserver::ResponseWriter& w, const httpserver::Request& r,
                const std::function<base::Status(std::string_view id)>& mutation,
                int not_found_status, std::string_view not_found_text, std::string_view action,
                const std::function<std::map<std::string, std::string>(const store::VM&)>& detail);

  Config cfg_;
  store::Store& st_;
  registry::Registry& reg_;
  hub::Hub& hub_;
  notifier notif_;
  std::string sshGate_;
  std::string sshCAKey_;
  delegation::Keyring* delegations_ = nullptr;
  const ReleaseSource* release_ = nullptr;
  AgentUpgrader* upgrader_ = nullptr;
  std::shared_ptr<ConsoleDialer> console_;  // set before serving; null: 503
  const base::Clock& clock_;
  ipLimiter enrolls_;
  std::function<std::string(size_t)> random_hex_;
  Tickets tickets_;
  // The admission lock: a capacity check and the insert it admits happen under it together.
  std::mutex volumeMu_;
  // Decommissioning hosts found held by volumes at the last sweep, with their count; only
  // the sweep task touches it.
  std::map<std::string, int64_t> volumeStuck_;
  base::Logger& log_;
  std::unique_ptr<authFlow> auth_;
  // The snapshot last encoded for each watching tenant with the values it was encoded
  // from: a build whose tenant converts to the very same values reuses its bytes instead
  // of encoding again. An entry no build has used for kEncodedKeepBuilds builds goes.
  struct EncodedSnapshot {
    types::StateSnapshot state;
    Snapshot bytes;
    uint64_t used = 0;  // the build that last asked for this tenant
  };
  static constexpr uint64_t kEncodedKeepBuilds = 64;
  mutable std::mutex encodedMu_;
  mutable std::map<std::string, EncodedSnapshot, std::less<>> encoded_;
  mutable uint64_t builds_ = 0;
  // Last: its loop builds through the members above from the moment it exists.
  std::unique_ptr<SnapshotHub> snap_;
};

// The tenant of the Principal that user authentication attached to `r`; "" when none.
std::string TenantFromContext(const httpserver::Request& r);

// Same as TenantFromContext, under the name the handlers use.
std::string principalFromContext(const httpserver::Request& r);

}  // namespace tarno::server::api
