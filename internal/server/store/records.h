// Records that the store reads and writes, one per table row kind.
//
// Times are wall-clock points with whole seconds, as the database stores them; a stored
// time that does not parse reads as the zero base::TimePoint{} (1970-01-01T00:00:00Z). Field
// names follow the columns they carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timefmt.h"
namespace tarno::server::store {

// The tenant under which rows that belong to no tenant are written; never a tenant's id.
inline constexpr std::string_view SystemTenant = "system";

// One `tenants` row.
struct Tenant {
  std::string ID;  // dot-free handle; equal to Name for every tenant created here
  std::string Name;
  base::TimePoint CreatedAt{};
  std::string OIDCIssuer;
  std::string OIDCSubject;
  std::string Email;  // as reported at creation

  bool operator==(const Tenant&) const = default;
};

// An audit row to write with a change, in the change's own transaction: the change and
// its record commit (and survive a crash) together, at the cost of one commit.
struct AuditNote {
  std::string Action;
  std::string Detail;  // by convention one JSON object of strings
};

// One `audit_log` row as listings return it.
struct AuditEntry {
  base::TimePoint At{};
  std::string Action;
  std::string Detail;  // as stored; by convention one JSON object of strings

  bool operator==(const AuditEntry&) const = default;
};

// One `revoked_ssh_certs` row of a tenant.
struct RevokedCert {
  uint64_t Serial = 0;
  base::TimePoint RevokedAt{};
  std::string Reason;

  bool operator==(const RevokedCert&) const = default;
};

// One `tenant_user_cas` row: an SSH user CA public key a tenant registered.
struct TenantUserCA {
  std::string Tenant;
  std::string Pubkey;  // canonical authorized-key line "type base64"
  std::string Scope;   // "tenant"
  std::string Label;
  std::string AddedBy;
  base::TimePoint CreatedAt{};

  bool operator==(const TenantUserCA&) const = default;
};

// One `api_tokens` row as the owner sees it: never the secret nor its hash.
struct APIToken {
  std::string ID;
  std::string Name;
  base::TimePoint CreatedAt{};
  std::optional<base::TimePoint> ExpiresAt;   // absent: never expires
  std::optional<base::TimePoint> LastUsedAt;  // absent: never used
  std::optional<base::TimePoint> RevokedAt;   // absent: not revoked

  bool operator==(const APIToken&) const = default;
};

// What CreateAPIToken hands out once.
struct NewAPIToken {
  std::string Secret;  // "tarno_pat_" + 64 hex characters
  std::string ID;
};

// One user CA frozen onto a VM at its creation.
struct TrustedCA {
  std::string Label;
  std::string Fingerprint;  // "SHA256:..." or empty when the key text does not parse
  std::string AuthorizedKey;

  bool operator==(const TrustedCA&) const = default;
};

// The server's link certificate and its pin.
struct ServerCertificate {
  std::string PEM;
  std::string Fingerprint;  // 64 lowercase hex characters
};

// ---- Hosts and enrollment ----

// Host statuses: placement of new VMs and volume claims is allowed only while "enrolled".
inline constexpr std::string_view HostEnrolled = "enrolled";
inline constexpr std::string_view HostDecommissioning = "decommissioning";

// One `hosts` row.
struct Host {
  std::string ID;
  std::string Name;
  std::string OS;
  std::string Arch;
  std::string Provisioner;  // the agent's VM driver; kept current by host facts
  std::string BridgeCIDR;   // IPv4 prefix of the guest subnet; empty when the host has none
  std::string Status;       // HostEnrolled or HostDecommissioning
  int64_t CredGeneration = 1;
  base::TimePoint EnrolledAt{};
  std::string Tenant;  // the tenant that minted the enrollment token
  // Facts from the agent's greeting; empty until reported.
  std::string OSID;
  std::string OSPretty;
  std::string OSVersion;
  std::string Kernel;
  std::string CPUModel;
  std::string Virt;
  std::string UplinkAddr;  // the host's address on its uplink; empty until reported

  bool operator==(const Host&) const = default;
};

// What an enrolling agent tells about its host.
struct EnrollFacts {
  std::string Name;
  std::string OS;
  std::string Arch;
  std::string Provisioner;
  std::string Remote;  // the client's address; only audited
  // Absent: the next subnet of the pool. Empty: no guest subnet. Otherwise the subnet the
  // agent brings itself (an IPv4 prefix).
  std::optional<std::string> BridgeCIDR;
};

// Host facts an agent reports at each greeting; an empty text is "not reported".
struct HostFacts {
  std::string OSID;
  std::string OSPretty;
  std::string OSVersion;
  std::string Kernel;
  std::string CPUModel;
  std::string Virt;
  std::string Provisioner;
};

// What a forced host removal took with it.
struct ForceRemoval {
  int64_t VMsPurged = 0;
  int64_t VolumesDestroyed = 0;
  int64_t ClaimsUnbound = 0;        // live claims left without a volume
  std::vector<std::string> VolumeIDs;  // the host's volumes, ascending

  bool operator==(const ForceRemoval&) const = default;
};

// ---- VMs ----

// One `vms` row.
struct VM {
  std::string ID;
  std::string HostID;
  std::string Name;
  std::string Tenant;  // always the tenant of the VM's host
  std::string ImageURL;
  std::string ImageSHA256;
  std::string CloudInit;
  int64_t VCPUs = 0;
  int64_t MemMB = 0;
  int64_t DiskGB = 0;
  std::string PowerState;  // desired: "running" or "stopped"
  std::string Status;      // last phase reported by the agent
  std::string LastError;
  std::string AssignedIP;
  std::string Network;  // named host network of a second NIC; empty = none
  std::string NetworkIP;
  std::string SSHAuthorizedKey;
  std::string SSHHostPubKey;
  std::string SSHHostCert;
  std::string InjectedKeyType;
  std::string InjectedKeyFP;
  std::string InjectedKeyComment;
  // The tenant's user CAs frozen at creation. Absent: never recorded (distinct from a
  // recorded, empty set).
  std::optional<std::vector<TrustedCA>> TrustedCAs;
  std::vector<std::string> VolumeClaimIDs;  // CreateVM input only: claims to attach, in order
  std::vector<std::string> VolumeIDs;       // reads only: bound volumes in attach order
  base::TimePoint CreatedAt{};
  std::optional<base::TimePoint> DeletedAt;  // present: tombstoned

  bool operator==(const VM&) const = default;
};

// ---- Capacity ----

struct Alloc {
  int64_t VCPUs = 0;
  int64_t MemMB = 0;
  int64_t DiskGB = 0;

  Alloc operator+(const Alloc& o) const {
    return Alloc{VCPUs + o.VCPUs, MemMB + o.MemMB, DiskGB + o.DiskGB};
  }
  bool operator==(const Alloc&) const = default;
};

// What admission checks a new VM or claim against.
struct Commitment {
  Alloc Live;          // live VMs plus volumes not deleted (disk)
  Alloc Pending;       // tombstoned VMs plus deleted volumes not yet reclaimed (disk)
  int64_t PendingVMs = 0;  // tombstoned VMs

  Alloc Held() const { return Live + Pending; }
  bool operator==(const Commitment&) const = default;
};

// The whole fleet read in one transaction (the API's state snapshot).
struct FleetSnapshot {
  std::vector<Host> Hosts;
  std::map<std::string, Alloc> Allocated;  // by host id; hosts holding nothing live are absent
  std::vector<VM> VMs;                     // tombstoned ones included
};

// One host's desired VMs with the epoch they belong to.
struct HostSpec {
  uint64_t Epoch = 0;
  std::vector<VM> VMs;  // tombstoned ones included, each with VolumeIDs
};

// ---- Exposures ----

// The reserved range host ports are allocated from, both ends included.
inline constexpr int64_t MinAllocatedHostPort = 30000;
inline constexpr int64_t MaxAllocatedHostPort = 32767;

// One `exposures` row: a guest port published on its VM's host.
struct Exposure {
  std::string ID;
  std::string Tenant;
  std::string VMID;
  std::string HostID;
  int64_t GuestPort = 0;
  int64_t HostPort = 0;
  std::string Protocol;  // "tcp" or "udp"
  std::string Scope;     // "lan"
  base::TimePoint CreatedAt{};

  bool operator==(const Exposure&) const = default;
};

// ---- Volume claims and volumes ----

// One `volume_claims` row with its volume's host and its attachment.
struct VolumeClaim {
  std::string ID;
  std::string Tenant;
  std::string Name;
  int64_t SizeGB = 0;
  std::string BoundVolumeID;  // empty when unbound
  std::string HostID;         // host of the bound volume; empty when unbound or gone
  std::string VMID;           // the attached VM; empty when none
  base::TimePoint CreatedAt{};
  std::optional<base::TimePoint> DeletedAt;

  bool operator==(const VolumeClaim&) const = default;
};

// One `volumes` row: a claim's bytes on one host.
struct Volume {
  std::string ID;
  std::string HostID;
  std::string ClaimID;
  int64_t SizeGB = 0;
  base::TimePoint CreatedAt{};
  std::optional<base::TimePoint> DeletedAt;  // present: the host is to delete the bytes

  bool operator==(const Volume&) const = default;
};

}  // namespace tarno::server::store
