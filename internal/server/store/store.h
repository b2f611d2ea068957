// The server's whole persistent state: one SQLite database file.
//
// Open brings a database of any older shape to the current one and returns the one Store
// of the process; it also owns "server.crt" and "server.key" beside the database file.
// All tables, the epoch counter and the conventions shared by every operation (ids,
// hashed secrets, RFC 3339 second-precision UTC times compared as text, tombstones,
// one transaction per multi-step change) live here.
//
// Thread-safety: every method is safe to call from any thread. All statements run on one
// connection, one caller at a time; a store method called from inside another on the same
// thread fails with ErrReentrant instead of waiting for ever. The Store owns the
// connection; its clock and logger must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/server/store/durability.h"
#include "internal/server/store/errors.h"
#include "internal/server/store/records.h"

namespace tarno::server::store {

class Db;
class Conn;

// The lowercase hex SHA-256 of a secret's whole text: the only form in which enrollment
// tokens, session values and personal access tokens are stored.
std::string hashToken(std::string_view secret);

// The frozen form of a tenant's user CAs (in the order given): label, "SHA256:"
// fingerprint of the key when its text parses as an authorized-key line (else empty), and
// the key text as stored.
std::vector<TrustedCA> FreezeCAs(const std::vector<TenantUserCA>& cas);

// Collaborators of a Store; unset ones take the real thing.
struct Options {
  const base::Clock* clock = nullptr;  // default: base::SystemClock()
  base::Logger* logger = nullptr;      // default: base::Log()
  // n random bytes as 2n lowercase hex characters; default: random::Hex.
  std::function<std::string(size_t)> random_hex;
};

class Store {
 public:
  // Opens or creates the database at `path`, brings it to the current shape and seeds
  // `cidr_pool` on first open. A failure names the step that failed; the database is left
  // closed. Opening a database already in the current shape changes and logs nothing.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                   std::string_view cidr_pool,
                                                   Options options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A round trip to the database, given up when ctx ends (waiting for the connection
  // included). The readiness check calls it.
  base::Status Ping(const base::Context& ctx);

  // "server.crt" beside the database and its fingerprint; a new certificate and key are
  // made when either file cannot be read. Never renews a readable pair.
  base::Result<ServerCertificate> ServerCert();
  // The bytes of "server.key" beside the database; a read failure is returned unwrapped.
  base::Result<std::string> ServerKeyPEM();

  // ---- Tenants and browser sessions ----

  // nullopt when no tenant has that identity / id.
  base::Result<std::optional<Tenant>> TenantByIdentity(std::string_view issuer,
                                                       std::string_view subject);
  base::Result<std::optional<Tenant>> TenantByID(std::string_view id);
  // A new tenant named from the e-mail's local part (alice, alice-2, ...; never "system").
  // Fails with "identity <quoted> already bound to a tenant" when the identity has one.
  base::Result<Tenant> CreateTenantForIdentity(std::string_view issuer, std::string_view subject,
                                               std::string_view email);
  // A new session secret (64 hex characters) for `tenant`, valid for `lifetime`.
  base::Result<std::string> CreateSession(std::string_view tenant, base::Duration lifetime);
  // The tenant of an unexpired session; nullopt for unknown or expired ones.
  base::Result<std::optional<std::string>> SessionTenant(std::string_view secret);
  // Deleting an unknown session is no error.
  base::Status DeleteSession(std::string_view secret);
  // Deletes expired sessions; how many.
  base::Result<int64_t> ReapSessions();

  // ---- Audit log ----

  base::Status AppendAudit(std::string_view tenant, std::string_view action,
                           std::string_view detail);
  // The tenant's newest rows first (by order of appending), at most `limit`.
  base::Result<std::vector<AuditEntry>> ListAudit(std::string_view tenant, int64_t limit);
  // As ListAudit, only rows whose detail is a JSON object with "vm_id" equal to vm_id.
  base::Result<std::vector<AuditEntry>> ListVMEvents(std::string_view tenant,
                                                     std::string_view vm_id, int64_t limit);
  // Deletes rows older than now - older_than; nothing for older_than <= 0. How many.
  base::Result<int64_t> PruneAudit(base::Duration older_than);

  // ---- Revoked SSH user certificates ----

  // Revoking a serial again is a no-op that keeps the first time and reason.
  base::Status RevokeSSHCert(std::string_view tenant, uint64_t serial, std::string_view reason);
  base::Result<bool> IsSSHCertRevoked(std::string_view tenant, uint64_t serial);
  // Newest first, ties by serial (as stored, signed) descending.
  base::Result<std::vector<RevokedCert>> ListRevokedSSHCerts(std::string_view tenant);

  // ---- Tenant SSH user CAs ----

  // An empty scope is "tenant". The same key again for the same tenant is a no-op; a key
  // another tenant registered fails ("add tenant user ca: <uniqueness error>").
  base::Status AddTenantUserCA(std::string_view tenant, std::string_view pubkey,
                               std::string_view scope, std::string_view label,
                               std::string_view added_by);
  // Newest first, ties by key text ascending.
  base::Result<std::vector<TenantUserCA>> ListTenantUserCAs(std::string_view tenant);
  // Removing a key that is not registered is no error.
  base::Status RemoveTenantUserCA(std::string_view tenant, std::string_view pubkey);
  base::Result<bool> TenantHasUserCA(std::string_view tenant);
  // The tenant that registered exactly this key line; nullopt when none.
  base::Result<std::optional<std::string>> TenantForUserCA(std::string_view pubkey);

  // ---- Personal access tokens ----

  // A ttl of 0 never expires.
  base::Result<NewAPIToken> CreateAPIToken(std::string_view tenant, std::string_view name,
                                           base::Duration ttl);
  // The tenant of a live (unrevoked, unexpired) token, after recording its use; nullopt
  // when there is none. A failed use record fails the lookup.
  base::Result<std::optional<std::string>> TenantForAPIToken(std::string_view secret);
  // Every token of the tenant, newest first, ties by id.
  base::Result<std::vector<APIToken>> ListAPITokens(std::string_view tenant);
  // ErrNotFound when no unrevoked token of the tenant has that id.
  base::Status RevokeAPIToken(std::string_view tenant, std::string_view id);

  // ---- Hosts and enrollment ----
  //
  // Enrollment, credential revocation and what agents report about their host leave the
  // epoch alone; decommissioning and both removals raise it.

  // A one-time enrollment token (64 hex characters) of `tenant`, valid for 15 minutes;
  // only its hash is kept. "unknown tenant <quoted>" when the tenant does not exist.
  base::Result<std::string> CreateEnrollmentToken(std::string_view tenant);
  // Redeems an unused, unexpired token: one transaction that marks it used, gives the new
  // host its guest subnet (from the pool unless the agent brings one) and audits
  // "host.enroll". Any failure leaves token, pool index and hosts as they were; unknown,
  // expired and used tokens all fail with "token invalid, expired, or already used".
  base::Result<Host> RedeemEnrollmentToken(std::string_view token, const EnrollFacts& facts);
  // ErrNotFound (unwrapped) when there is no such host.
  base::Result<Host> GetHost(std::string_view id);
  // Every host, in no defined order.
  base::Result<std::vector<Host>> ListHosts();
  // Observed guest subnet (must be an IPv4 prefix) / uplink address (must be reachable).
  // No error for an unknown host.
  base::Status RecordHostNetwork(std::string_view host_id, std::string_view subnet);
  base::Status RecordHostUplink(std::string_view host_id, std::string_view address);
  // Each non-empty fact replaces the stored one; empty ones keep it.
  base::Status UpdateHostFacts(std::string_view host_id, const HostFacts& facts);
  // Raises the host's credential generation (audited "host.credential.revoke"); the new
  // value. An unknown host fails wrapping ErrNotFound.
  base::Result<int64_t> BumpCredGeneration(std::string_view host_id, std::string_view remote);
  // Marks the host "decommissioning" and tombstones its live VMs. Again on a
  // decommissioning host: succeeds and bumps again. ErrNotFound for an unknown host.
  base::Status DecommissionHost(std::string_view host_id);
  // Deletes a drained host: refused while any VM row (tombstoned too) or any volume row
  // (the latter wrapping ErrHostHoldsVolumes) is left. ErrNotFound for an unknown host.
  base::Status RemoveHost(std::string_view host_id);
  // Deletes the host with all its VM and volume rows, unbinds the claims of its volumes
  // and deletes the tombstoned ones among them. ErrNotFound for an unknown host.
  base::Result<ForceRemoval> ForceRemoveHost(std::string_view host_id);

  // ---- VMs and what each host is sent ----
  //
  // Every change of desired state (create, power, tombstone, restore, both deletions)
  // raises the epoch in its own transaction; recording what agents report never does.
  // Single-row changes and reads answer ErrNotFound (unwrapped) when nothing matches.

  // Inserts `vm` on its host under the host's tenant (whatever vm.Tenant says), with a
  // fresh id when vm.ID is empty, and attaches vm.VolumeClaimIDs in order. ErrHostNotFound,
  // ErrHostNotEnrolled, ErrNameTaken, or the claim errors; a failure writes nothing. With
  // `note`, its audit row is written under the same tenant in the same transaction. With
  // `durable`, the wait for the disk after the commit is left to its Wait (durability.h).
  base::Status CreateVM(VM vm, const AuditNote* note = nullptr, PendingSync* durable = nullptr);
  // On the live VM.
  base::Status SetVMPower(std::string_view id, std::string_view power);
  base::Status TombstoneVM(std::string_view id);
  // On the tombstoned VM. ErrNameTaken when a live VM of the tenant has its name now.
  base::Status RestoreVM(std::string_view id);
  // Deletes the tombstoned VM (on that host / on any host), with its exposures and
  // attachments.
  base::Status HardDeleteVM(std::string_view id, std::string_view host_id);
  base::Status ForceDeleteVM(std::string_view id);
  // Records a reported phase on the VM of that host, live or tombstoned. An address that is
  // not reachable counts as none, and none keeps the stored one. The address recorded.
  base::Result<std::string> RecordVMStatus(std::string_view id, std::string_view host_id,
                                           std::string_view status, std::string_view last_error,
                                           std::string_view ip);
  // The address on the VM's named network (ErrNotFound when it has none); same filter.
  base::Status RecordVMNetworkIP(std::string_view id, std::string_view host_id,
                                 std::string_view ip);
  // The guest's host key and its certificate, on the live VM of that host.
  base::Status RecordVMHostKey(std::string_view vm_id, std::string_view host_id,
                               std::string_view pubkey, std::string_view cert);
  // Tombstoned or not.
  base::Result<VM> GetVM(std::string_view id);
  // The live VM of that tenant and name.
  base::Result<VM> VMByTenantName(std::string_view tenant, std::string_view name);
  // Every VM, tombstoned ones included, in no defined order.
  base::Result<std::vector<VM>> ListVMs();
  // Hosts, allocations and VMs, read in one transaction.
  base::Result<FleetSnapshot> Snapshot();
  // The epoch and every VM row of the host (tombstoned ones included) in one transaction.
  base::Result<HostSpec> SpecForHost(std::string_view host_id);

  // An upper bound on the encoded size of the host's snapshot as the agent link sends it:
  // every VM row (tombstoned ones too) by its texts plus an allowance per row, its volume
  // attachments, the host's exposures and volumes, and kDesiredStateBaseBytes for the
  // envelope and an upgrade offer. One aggregate query; 0 rows for an unknown host.
  base::Result<int64_t> DesiredStateBytesBound(std::string_view host_id);

  // ---- Capacity commitments ----

  // What the host's VMs and volumes hold, live and pending teardown; all zero for an
  // unknown host. Two statements, not one transaction: callers decide under their own lock.
  base::Result<Commitment> CommittedOnHost(std::string_view host_id);

  // ---- Exposures ----

  // Publishes guest_port of the live VM on its host; host_port 0 takes the lowest free
  // port of [MinAllocatedHostPort, MaxAllocatedHostPort] (ErrNoFreeHostPort when none is
  // left). ErrExposureVMNotFound, ErrHostPortTaken.
  base::Result<Exposure> CreateExposure(std::string_view vm_id, int64_t guest_port,
                                        int64_t host_port, std::string_view protocol);
  base::Result<Exposure> GetExposure(std::string_view id);
  // By host port ascending: all of the VM's / those of the host whose VM is live.
  base::Result<std::vector<Exposure>> ListExposuresForVM(std::string_view vm_id);
  base::Result<std::vector<Exposure>> ListExposuresForHost(std::string_view host_id);
  base::Status DeleteExposure(std::string_view id);

  // ---- Volume claims and volumes ----

  // A claim with its volume on the host, bound from the start. ErrNotFound for an unknown
  // host, ErrHostNotEnrolled for a host of another tenant or not enrolled,
  // ErrClaimNameTaken.
  base::Result<VolumeClaim> CreateVolumeClaimOnHost(std::string_view tenant,
                                                    std::string_view name, int64_t size_gb,
                                                    std::string_view host_id);
  // The tenant's live claims by creation time, then id.
  base::Result<std::vector<VolumeClaim>> ListVolumeClaims(std::string_view tenant);
  // The live claim / the claim tombstoned or not.
  base::Result<VolumeClaim> GetVolumeClaim(std::string_view id);
  base::Result<VolumeClaim> GetVolumeClaimAny(std::string_view id);
  // Tombstones the live, unattached claim and its volume (a ClaimAttachedError while a VM
  // row holds it).
  base::Status TombstoneVolumeClaim(std::string_view id);
  // Removes a deleted volume and its tombstoned claim for good.
  base::Status HardDeleteVolume(std::string_view id);
  // Every volume of the host, deleted ones included, by creation time then id.
  base::Result<std::vector<Volume>> ListVolumesForHost(std::string_view host_id);

 private:
  Store(std::unique_ptr<Db> db, std::string db_dir, Options options);

  // Open's steps after the connection exists.
  base::Status Evolve(std::string_view cidr_pool);
  base::Status backfillTrustedCAs();

  base::TimePoint Now() const;
  std::string NowText() const;

  std::unique_ptr<Db> db_;
  std::string db_dir_;
  const base::Clock& clock_;
  base::Logger& log_;
  std::function<std::string(size_t)> random_hex_;
};

// What a host's snapshot takes beyond its rows: the epoch, the minimum agent version and an
// upgrade offer (version, URL, digest), with the message envelopes.
inline constexpr int64_t kDesiredStateBaseBytes = 16384;

// The bound DesiredStateBytesBound counts for one VM row, for a VM about to be inserted:
// its texts, its frozen CA set, its claims and the per-row allowance.
int64_t SpecBytesBound(const VM& vm);

// Inside a write transaction: raises the `meta` epoch by one. Every change to what an
// agent must run calls it in the change's own transaction; the caller wraps a failure as
// "bump epoch: <cause>".
base::Status bumpEpoch(Conn& tx);

}  // namespace tarno::server::store
