// The REST API's JSON vocabulary: every request body, answer, list item and the live-state
// snapshot, as plain records.
//
// The handlers of package api write and read them, the in-process API client of the MCP
// tools and the web console read them. Each record lists its keys once, in Fields(), in
// the order they are written; codec.h turns records into JSON and back:
//   - every key is always written, in that order; an absent optional value is null; a list
//     is an array ([] when empty) unless it is typed optional;
//   - times (base::TimePoint fields) are RFC 3339 text in UTC with as many fraction digits
//     as are not zero; fields that hold "RFC 3339 text" are plain strings already;
//   - decoding ignores unknown keys, matches keys exactly first and otherwise without regard
//     to case, leaves missing keys (and scalars given null) at their zero value.
// This header stays light (no JSON library); include codec.h where records are converted.
//
// Thread-safety: plain data and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/timefmt.h"

namespace tarno::server::api::types {

// One key of a record: its JSON name and the member that holds it.
template <class R, class M>
struct FieldSpec {
  std::string_view key;
  M R::*member;
};
template <class R, class M>
constexpr FieldSpec<R, M> Field(std::string_view key, M R::*member) {
  return {key, member};
}

// A JSON value embedded as it is stored (an audit row's detail): written as that JSON when
// it is valid JSON, otherwise as one string holding the text.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// VM creation defaults, applied to zero fields.
inline constexpr int64_t DefaultVCPUs = 2;
inline constexpr int64_t DefaultMemMB = 2048;
inline constexpr int64_t DefaultDiskGB = 10;

// ---- Small records ----

struct Capacity {
  int64_t vcpus = 0;
  int64_t mem_mb = 0;
  int64_t disk_gb = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("vcpus", &Capacity::vcpus), Field("mem_mb", &Capacity::mem_mb),
                           Field("disk_gb", &Capacity::disk_gb));
  }
  bool operator==(const Capacity&) const = default;
};

struct Metrics {
  int64_t uptime_s = 0;
  int64_t mem_used_mb = 0;
  int64_t mem_available_mb = 0;
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
  int64_t disk_used_gb = 0;
  int64_t disk_free_gb = 0;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("uptime_s", &Metrics::uptime_s), Field("mem_used_mb", &Metrics::mem_used_mb),
        Field("mem_available_mb", &Metrics::mem_available_mb), Field("load1", &Metrics::load1),
        Field("load5", &Metrics::load5), Field("load15", &Metrics::load15),
        Field("disk_used_gb", &Metrics::disk_used_gb),
        Field("disk_free_gb", &Metrics::disk_free_gb));
  }
  bool operator==(const Metrics&) const = default;
};

// An agent upgrade offer still outstanding.
struct PendingUpgrade {
  std::string version;
  int64_t age_s = 0;  // whole seconds since the offer
  static constexpr auto Fields() {
    return std::make_tuple(Field("version", &PendingUpgrade::version),
                           Field("age_s", &PendingUpgrade::age_s));
  }
  bool operator==(const PendingUpgrade&) const = default;
};

// The SSH public key given at VM creation.
struct InjectedKey {
  std::string type;
  std::string fingerprint;
  std::string comment;
  static constexpr auto Fields() {
    return std::make_tuple(Field("type", &InjectedKey::type),
                           Field("fingerprint", &InjectedKey::fingerprint),
                           Field("comment", &InjectedKey::comment));
  }
  bool operator==(const InjectedKey&) const = default;
};

// One SSH user CA a VM was created to trust.
struct TrustedCA {
  std::string label;
  std::string fingerprint;
  static constexpr auto Fields() {
    return std::make_tuple(Field("label", &TrustedCA::label),
                           Field("fingerprint", &TrustedCA::fingerprint));
  }
  bool operator==(const TrustedCA&) const = default;
};

struct ExposureSessions {
  int64_t active = 0;
  int64_t refused = 0;
  int64_t dropped = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("active", &ExposureSessions::active),
                           Field("refused", &ExposureSessions::refused),
                           Field("dropped", &ExposureSessions::dropped));
  }
  bool operator==(const ExposureSessions&) const = default;
};

// ---- Listings and the live state ----

struct Host {
  std::string id;
  std::string name;
  std::string os;
  std::string arch;
  std::string provisioner;
  std::string bridge_cidr;
  std::string status;  // "enrolled" or "decommissioning"
  base::TimePoint enrolled_at{};
  bool online = false;
  std::optional<base::TimePoint> last_seen;
  std::optional<int64_t> seconds_since_last_seen;
  bool stale = false;
  int64_t sessions = 0;
  Capacity capacity;
  Capacity allocated;
  std::string agent_version;
  bool agent_update_available = false;
  std::optional<PendingUpgrade> pending_upgrade;
  std::string os_id;
  std::string os_pretty;
  std::string os_version;
  std::string kernel;
  std::string cpu_model;
  std::string virt;
  std::string uplink_addr;
  std::vector<std::string> host_networks;
  std::optional<Metrics> metrics;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("id", &Host::id), Field("name", &Host::name), Field("os", &Host::os),
        Field("arch", &Host::arch), Field("provisioner", &Host::provisioner),
        Field("bridge_cidr", &Host::bridge_cidr), Field("status", &Host::status),
        Field("enrolled_at", &Host::enrolled_at), Field("online", &Host::online),
        Field("last_seen", &Host::last_seen),
        Field("seconds_since_last_seen", &Host::seconds_since_last_seen),
        Field("stale", &Host::stale), Field("sessions", &Host::sessions),
        Field("capacity", &Host::capacity), Field("allocated", &Host::allocated),
        Field("agent_version", &Host::agent_version),
        Field("agent_update_available", &Host::agent_update_available),
        Field("pending_upgrade", &Host::pending_upgrade), Field("os_id", &Host::os_id),
        Field("os_pretty", &Host::os_pretty), Field("os_version", &Host::os_version),
        Field("kernel", &Host::kernel), Field("cpu_model", &Host::cpu_model),
        Field("virt", &Host::virt), Field("uplink_addr", &Host::uplink_addr),
        Field("host_networks", &Host::host_networks), Field("metrics", &Host::metrics));
  }
  bool operator==(const Host&) const = default;
};

struct VM {
  std::string id;
  std::string host_id;
  std::string name;
  std::string image_url;
  int64_t vcpus = 0;
  int64_t mem_mb = 0;
  int64_t disk_gb = 0;
  std::string power_state;
  std::string status;
  std::string last_error;
  std::string assigned_ip;
  std::string network;
  std::string network_ip;
  base::TimePoint created_at{};
  bool deleted = false;
  std::string actual_power;
  std::string phase;
  std::string status_detail;
  int64_t destroy_at = 0;
  std::string lifecycle;
  std::optional<InjectedKey> injected_key;
  std::optional<std::vector<TrustedCA>> trusted_cas;  // null: never recorded
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("id", &VM::id), Field("host_id", &VM::host_id), Field("name", &VM::name),
        Field("image_url", &VM::image_url), Field("vcpus", &VM::vcpus),
        Field("mem_mb", &VM::mem_mb), Field("disk_gb", &VM::disk_gb),
        Field("power_state", &VM::power_state), Field("status", &VM::status),
        Field("last_error", &VM::last_error), Field("assigned_ip", &VM::assigned_ip),
        Field("network", &VM::network), Field("network_ip", &VM::network_ip),
        Field("created_at", &VM::created_at), Field("deleted", &VM::deleted),
        Field("actual_power", &VM::actual_power), Field("phase", &VM::phase),
        Field("status_detail", &VM::status_detail), Field("destroy_at", &VM::destroy_at),
        Field("lifecycle", &VM::lifecycle), Field("injected_key", &VM::injected_key),
        Field("trusted_cas", &VM::trusted_cas));
  }
  bool operator==(const VM&) const = default;
};

struct Exposure {
  std::string id;
  std::string vm_id;
  std::string host_id;
  int64_t guest_port = 0;
  int64_t host_port = 0;
  std::string host_addr;
  std::string protocol;  // "tcp" or "udp"
  std::string scope;     // "lan"
  std::string state;
  std::string reason;
  base::TimePoint created_at{};
  std::optional<ExposureSessions> sessions;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("id", &Exposure::id), Field("vm_id", &Exposure::vm_id),
        Field("host_id", &Exposure::host_id), Field("guest_port", &Exposure::guest_port),
        Field("host_port", &Exposure::host_port), Field("host_addr", &Exposure::host_addr),
        Field("protocol", &Exposure::protocol), Field("scope", &Exposure::scope),
        Field("state", &Exposure::state), Field("reason", &Exposure::reason),
        Field("created_at", &Exposure::created_at), Field("sessions", &Exposure::sessions));
  }
  bool operator==(const Exposure&) const = default;
};

struct VolumeClaim {
  std::string id;
  std::string name;
  int64_t size_gb = 0;
  std::string status;
  std::string host_id;
  std::string vm_id;
  std::optional<bool> present;
  base::TimePoint created_at{};
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("id", &VolumeClaim::id), Field("name", &VolumeClaim::name),
        Field("size_gb", &VolumeClaim::size_gb), Field("status", &VolumeClaim::status),
        Field("host_id", &VolumeClaim::host_id), Field("vm_id", &VolumeClaim::vm_id),
        Field("present", &VolumeClaim::present), Field("created_at", &VolumeClaim::created_at));
  }
  bool operator==(const VolumeClaim&) const = default;
};

struct AuditEvent {
  base::TimePoint at{};
  std::string action;
  RawJSON detail;
  static constexpr auto Fields() {
    return std::make_tuple(Field("at", &AuditEvent::at), Field("action", &AuditEvent::action),
                           Field("detail", &AuditEvent::detail));
  }
  bool operator==(const AuditEvent&) const = default;
};

struct StateSnapshot {
  std::vector<Host> hosts;
  std::vector<VM> vms;
  std::string server_version;
  std::string latest_version;
  static constexpr auto Fields() {
    return std::make_tuple(Field("hosts", &StateSnapshot::hosts), Field("vms", &StateSnapshot::vms),
                           Field("server_version", &StateSnapshot::server_version),
                           Field("latest_version", &StateSnapshot::latest_version));
  }
  bool operator==(const StateSnapshot&) const = default;
};

// ---- Requests and answers ----

struct EnrollRequest {
  std::string token;
  std::string name;
  std::string os;
  std::string arch;
  std::string provisioner;
  // Absent or null: allocate the next subnet; "": no bridge subnet; else that IPv4 prefix.
  std::optional<std::string> bridge_cidr;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("token", &EnrollRequest::token), Field("name", &EnrollRequest::name),
        Field("os", &EnrollRequest::os), Field("arch", &EnrollRequest::arch),
        Field("provisioner", &EnrollRequest::provisioner),
        Field("bridge_cidr", &EnrollRequest::bridge_cidr));
  }
  bool operator==(const EnrollRequest&) const = default;
};

struct EnrollResponse {
  std::string bridge_cidr;
  std::string credential;
  std::string host_id;
  std::string server_cert_sha256;
  static constexpr auto Fields() {
    return std::make_tuple(Field("bridge_cidr", &EnrollResponse::bridge_cidr),
                           Field("credential", &EnrollResponse::credential),
                           Field("host_id", &EnrollResponse::host_id),
                           Field("server_cert_sha256", &EnrollResponse::server_cert_sha256));
  }
  bool operator==(const EnrollResponse&) const = default;
};

struct EnrollTokenResponse {
  std::string join;   // the join blob
  std::string token;  // the one-time enrollment token
  static constexpr auto Fields() {
    return std::make_tuple(Field("join", &EnrollTokenResponse::join),
                           Field("token", &EnrollTokenResponse::token));
  }
  bool operator==(const EnrollTokenResponse&) const = default;
};

struct CreateVMRequest {
  std::string host_id;
  std::string name;
  std::string image_url;
  std::string image_sha256;
  std::string cloud_init;
  std::string ssh_authorized_key;
  std::string power_state;
  int64_t vcpus = 0;
  int64_t mem_mb = 0;
  int64_t disk_gb = 0;
  std::string network;
  std::vector<std::string> volume_claims;  // claim ids or names
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("host_id", &CreateVMRequest::host_id), Field("name", &CreateVMRequest::name),
        Field("image_url", &CreateVMRequest::image_url),
        Field("image_sha256", &CreateVMRequest::image_sha256),
        Field("cloud_init", &CreateVMRequest::cloud_init),
        Field("ssh_authorized_key", &CreateVMRequest::ssh_authorized_key),
        Field("power_state", &CreateVMRequest::power_state),
        Field("vcpus", &CreateVMRequest::vcpus), Field("mem_mb", &CreateVMRequest::mem_mb),
        Field("disk_gb", &CreateVMRequest::disk_gb), Field("network", &CreateVMRequest::network),
        Field("volume_claims", &CreateVMRequest::volume_claims));
  }
  bool operator==(const CreateVMRequest&) const = default;
};

struct CreateVMResponse {
  std::string id;
  std::string name;
  static constexpr auto Fields() {
    return std::make_tuple(Field("id", &CreateVMResponse::id),
                           Field("name", &CreateVMResponse::name));
  }
  bool operator==(const CreateVMResponse&) const = default;
};

struct PatchVMRequest {
  std::string power_state;  // "running" or "stopped"
  static constexpr auto Fields() {
    return std::make_tuple(Field("power_state", &PatchVMRequest::power_state));
  }
  bool operator==(const PatchVMRequest&) const = default;
};

struct CreateExposureRequest {
  int64_t guest_port = 0;
  int64_t host_port = 0;  // 0: allocate
  std::string protocol;   // "": "tcp"
  static constexpr auto Fields() {
    return std::make_tuple(Field("guest_port", &CreateExposureRequest::guest_port),
                           Field("host_port", &CreateExposureRequest::host_port),
                           Field("protocol", &CreateExposureRequest::protocol));
  }
  bool operator==(const CreateExposureRequest&) const = default;
};

struct CreateVolumeClaimRequest {
  std::string name;
  int64_t size_gb = 0;
  std::string host_id;
  static constexpr auto Fields() {
    return std::make_tuple(Field("name", &CreateVolumeClaimRequest::name),
                           Field("size_gb", &CreateVolumeClaimRequest::size_gb),
                           Field("host_id", &CreateVolumeClaimRequest::host_id));
  }
  bool operator==(const CreateVolumeClaimRequest&) const = default;
};

struct StreamTicketResponse {
  std::string ticket;
  static constexpr auto Fields() {
    return std::make_tuple(Field("ticket", &StreamTicketResponse::ticket));
  }
  bool operator==(const StreamTicketResponse&) const = default;
};

// The signed-in identity.
struct Me {
  std::string email;
  std::string ssh_gate;  // "" when the plane runs no gate
  std::string tenant;
  static constexpr auto Fields() {
    return std::make_tuple(Field("email", &Me::email), Field("ssh_gate", &Me::ssh_gate),
                           Field("tenant", &Me::tenant));
  }
  bool operator==(const Me&) const = default;
};

struct CreateAPITokenRequest {
  std::string name;
  int64_t ttl_seconds = 0;  // 0: never expires
  static constexpr auto Fields() {
    return std::make_tuple(Field("name", &CreateAPITokenRequest::name),
                           Field("ttl_seconds", &CreateAPITokenRequest::ttl_seconds));
  }
  bool operator==(const CreateAPITokenRequest&) const = default;
};

struct CreateAPITokenResponse {
  std::string expires_at;  // RFC 3339 text; "" when the token never expires
  std::string id;
  std::string name;
  std::string token;  // the secret, shown only here
  static constexpr auto Fields() {
    return std::make_tuple(Field("expires_at", &CreateAPITokenResponse::expires_at),
                           Field("id", &CreateAPITokenResponse::id),
                           Field("name", &CreateAPITokenResponse::name),
                           Field("token", &CreateAPITokenResponse::token));
  }
  bool operator==(const CreateAPITokenResponse&) const = default;
};

// A personal access token as its owner lists it; times are RFC 3339 text, "" when absent.
struct APIToken {
  std::string created_at;
  std::string expires_at;
  std::string id;
  std::string last_used_at;
  std::string name;
  std::string revoked_at;
  static constexpr auto Fields() {
    return std::make_tuple(Field("created_at", &APIToken::created_at),
                           Field("expires_at", &APIToken::expires_at), Field("id", &APIToken::id),
                           Field("last_used_at", &APIToken::last_used_at),
                           Field("name", &APIToken::name),
                           Field("revoked_at", &APIToken::revoked_at));
  }
  bool operator==(const APIToken&) const = default;
};

struct SSHCAResponse {
  std::string ca;
  static constexpr auto Fields() { return std::make_tuple(Field("ca", &SSHCAResponse::ca)); }
  bool operator==(const SSHCAResponse&) const = default;
};

struct UserCARequest {
  std::string public_key;
  std::string label;
  static constexpr auto Fields() {
    return std::make_tuple(Field("public_key", &UserCARequest::public_key),
                           Field("label", &UserCARequest::label));
  }
  bool operator==(const UserCARequest&) const = default;
};

struct UserCAUploadResponse {
  std::string fingerprint;
  static constexpr auto Fields() {
    return std::make_tuple(Field("fingerprint", &UserCAUploadResponse::fingerprint));
  }
  bool operator==(const UserCAUploadResponse&) const = default;
};

struct UserCA {
  std::string fingerprint;
  std::string label;
  std::string pubkey;
  static constexpr auto Fields() {
    return std::make_tuple(Field("fingerprint", &UserCA::fingerprint),
                           Field("label", &UserCA::label), Field("pubkey", &UserCA::pubkey));
  }
  bool operator==(const UserCA&) const = default;
};

struct RevokeSSHCertRequest {
  std::optional<uint64_t> serial;
  std::string certificate;
  std::string reason;
  static constexpr auto Fields() {
    return std::make_tuple(Field("serial", &RevokeSSHCertRequest::serial),
                           Field("certificate", &RevokeSSHCertRequest::certificate),
                           Field("reason", &RevokeSSHCertRequest::reason));
  }
  bool operator==(const RevokeSSHCertRequest&) const = default;
};

struct RevokedCert {
  std::string serial;  // decimal
  base::TimePoint revoked_at{};
  std::string reason;
  static constexpr auto Fields() {
    return std::make_tuple(Field("serial", &RevokedCert::serial),
                           Field("revoked_at", &RevokedCert::revoked_at),
                           Field("reason", &RevokedCert::reason));
  }
  bool operator==(const RevokedCert&) const = default;
};

struct DelegationChallenge {
  std::string public_key;
  std::string principal;
  std::string instructions;
  static constexpr auto Fields() {
    return std::make_tuple(Field("public_key", &DelegationChallenge::public_key),
                           Field("principal", &DelegationChallenge::principal),
                           Field("instructions", &DelegationChallenge::instructions));
  }
  bool operator==(const DelegationChallenge&) const = default;
};

struct DelegationRequest {
  std::string certificate;
  static constexpr auto Fields() {
    return std::make_tuple(Field("certificate", &DelegationRequest::certificate));
  }
  bool operator==(const DelegationRequest&) const = default;
};

struct Delegation {
  std::string public_key;
  std::string ca_fingerprint;
  std::string key_id;
  std::string serial;  // decimal
  std::vector<std::string> principals;
  std::string expires_at;  // RFC 3339 text
  static constexpr auto Fields() {
    return std::make_tuple(Field("public_key", &Delegation::public_key),
                           Field("ca_fingerprint", &Delegation::ca_fingerprint),
                           Field("key_id", &Delegation::key_id), Field("serial", &Delegation::serial),
                           Field("principals", &Delegation::principals),
                           Field("expires_at", &Delegation::expires_at));
  }
  bool operator==(const Delegation&) const = default;
};

// The names of every record above, for checks that a route names a record that exists.
std::span<const std::string_view> RecordNames();

// ---- Derived values ----

// What deriveLifecycle reads: the stored VM, its host's live state and the host's last
// report of the VM ("" for what was not reported).
struct LifecycleInputs {
  bool deleted = false;           // the VM is tombstoned
  bool host_online = false;       // the registry knows the host and its report is fresh
  std::string_view phase;         // reported phase
  std::string_view status;        // stored status
  std::string_view actual_power;  // reported power state
  std::string_view power_state;   // desired power state
};

// A VM's `lifecycle`: "deleting", "unreachable", "failed", "creating", "ready" or
// "stopped"; the first rule that applies wins (tombstone, offline host, failed, still
// creating, then the power state).
std::string_view deriveLifecycle(const LifecycleInputs& in);

// A host's `agent_update_available`: a latest version is known, the host is online, its
// agent reported a version, and that version orders strictly before the latest one.
bool agentUpdateAvailable(std::string_view latest_version, bool online,
                          std::string_view agent_version);

}  // namespace tarno::server::api::types
