// The tools' input and output records, the JSON forms of the API records they nest (a VM
// whole, every key required) and of points in time. Part of package mcpserver.
//
// The MCP library infers each tool's schemas from these field tables, so the JSON keys,
// their order, the required sets and the descriptions below are what MCP clients see, byte
// for byte. Field: always written and required; OmitEmpty: left out when empty or zero.
// Integers are signed 64-bit; `wait` is optional (absent differs from false).
//
// Includes the JSON library: include it in .cc files only.
//
// Thread-safety: plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/mcp/record.h"
#include "internal/mcp/schema.h"
#include "internal/mcpserver/tools.h"
#include "internal/server/api/types/types.h"

namespace tarno::mcp {

// A point in time travels as the API writes it: RFC 3339 text in UTC.
template <>
struct ValueCodec<base::TimePoint> {
  // The schema promises no more than a string; that the text must be an RFC 3339 time is enforced
  // in Decode.
  static nlohmann::ordered_json JsonSchema() { return TypeSchema("string"); }
  static nlohmann::ordered_json Encode(const base::TimePoint& t) {
    return base::FormatTimeNano(t);
  }
  // Writes t only once both checks have passed, so a failed decode leaves the caller's value as it
  // was.
  static base::Status Decode(const nlohmann::json& j, base::TimePoint& t) {
    if (!j.is_string()) return base::Fail("want time text");
    auto parsed = base::ParseTime(j.get<std::string>());
    if (!parsed) return base::Fail("want RFC 3339 time text");
    t = *parsed;
    return {};
  }
  // The default-constructed time point stands for "no time"; a real moment equal to it cannot be
  // told apart from an unset one.
  static bool Empty(const base::TimePoint& t) { return t == base::TimePoint{}; }
};

// The table sits outside the struct because the type belongs to the API; the tools' own records
// below carry theirs as a static McpFields instead.
template <>
struct RecordFields<server::api::types::InjectedKey> {
  static auto Get() {
    using K = server::api::types::InjectedKey;
    return std::make_tuple(mcp::Field("type", &K::type), mcp::Field("fingerprint", &K::fingerprint),
                           mcp::Field("comment", &K::comment));
  }
};

// An empty label is still written here, whereas TenantInfoCA below leaves it out: the two records
// describe a CA with different required sets.
template <>
struct RecordFields<server::api::types::TrustedCA> {
  static auto Get() {
    using C = server::api::types::TrustedCA;
    return std::make_tuple(mcp::Field("label", &C::label), mcp::Field("fingerprint", &C::fingerprint));
  }
};

// The API's VM as the API writes it: every key, in the API's order.
template <>
struct RecordFields<server::api::types::VM> {
  static auto Get() {
    using V = server::api::types::VM;
    // Both VMListOut and VMInfoOut nest this record, so a change here alters the schema of each.
    // The table is written by hand: a member added to the API's VM stays out of the tools' output
    // until it gets an entry here, placed where the API writes it.
    return std::make_tuple(
        mcp::Field("id", &V::id), mcp::Field("host_id", &V::host_id), mcp::Field("name", &V::name),
        mcp::Field("image_url", &V::image_url), mcp::Field("vcpus", &V::vcpus),
        mcp::Field("mem_mb", &V::mem_mb), mcp::Field("disk_gb", &V::disk_gb),
        mcp::Field("power_state", &V::power_state), mcp::Field("status", &V::status),
        mcp::Field("last_error", &V::last_error), mcp::Field("assigned_ip", &V::assigned_ip),
        mcp::Field("network", &V::network), mcp::Field("network_ip", &V::network_ip),
        mcp::Field("created_at", &V::created_at), mcp::Field("deleted", &V::deleted),
        mcp::Field("actual_power", &V::actual_power), mcp::Field("phase", &V::phase),
        mcp::Field("status_detail", &V::status_detail), mcp::Field("destroy_at", &V::destroy_at),
        mcp::Field("lifecycle", &V::lifecycle), mcp::Field("injected_key", &V::injected_key),
        mcp::Field("trusted_cas", &V::trusted_cas));
  }
};

// All four keys are required, so a client finds note even when there is nothing to say in it.
template <>
struct RecordFields<mcpserver::BeginResult> {
  static auto Get() {
    using B = mcpserver::BeginResult;
    return std::make_tuple(mcp::Field("public_key", &B::public_key),
                           mcp::Field("principal", &B::principal),
                           mcp::Field("instructions", &B::instructions), mcp::Field("note", &B::note));
  }
};

// Here principals and expires_at are required; TenantInfoDelegation uses the same two keys but may
// leave them out, so a client cannot read both records by one rule.
template <>
struct RecordFields<mcpserver::DelegationResult> {
  static auto Get() {
    using D = mcpserver::DelegationResult;
    return std::make_tuple(mcp::Field("expires_at", &D::expires_at),
                           mcp::Field("ca_fingerprint", &D::ca_fingerprint),
                           mcp::Field("principals", &D::principals), mcp::Field("note", &D::note));
  }
};

}  // namespace tarno::mcp

namespace tarno::mcpserver {

// The description shared by the vm argument of the records below. Editing it changes the published
// schema of each tool that uses it; VMDestroyIn has stricter wording of its own and is not
// affected.
inline constexpr char kVMArgument[] = "VM id or exact name";

// No field is required, so an empty object is a valid request. The defaults named in the
// descriptions are not the initialisers here: a request without vcpus leaves 0 in the record, not
// 2, and whoever reads the record must turn 0 or empty text into the default. An explicit 0
// therefore means the same as leaving the key out.
struct VMCreateIn {
  std::string name;
  std::string host;
  int64_t vcpus = 0;
  int64_t mem_mb = 0;
  int64_t disk_gb = 0;
  std::string cloud_init;
  std::string network;
  // Optional because the default is true: with a plain bool an absent key would read as false and
  // switch the waiting off. No value means wait; an explicit false means do not.
  std::optional<bool> wait;
  static auto McpFields() {
    return std::make_tuple(
        mcp::OmitEmpty("name", &VMCreateIn::name, "VM name (RFC-1123 label); default claude-<hex>"),
        mcp::OmitEmpty("host", &VMCreateIn::host, "host name to place on; default first eligible host"),
        mcp::OmitEmpty("vcpus", &VMCreateIn::vcpus, "default 2"),
        mcp::OmitEmpty("mem_mb", &VMCreateIn::mem_mb, "default 2048"),
        mcp::OmitEmpty("disk_gb", &VMCreateIn::disk_gb, "default 10"),
        mcp::OmitEmpty("cloud_init", &VMCreateIn::cloud_init,
                  "optional user cloud-init, taken verbatim; tarno's own write_files and runcmd "
                  "are prepended to yours, not replaced by them, and every scalar you set wins"),
        mcp::OmitEmpty("network", &VMCreateIn::network,
                  "named host network to give the guest a SECOND NIC on, addressed by that "
                  "network's own DHCP; omit for the private NAT underlay every guest has "
                  "anyway. A host serves only the names it advertises: naming another refuses "
                  "the create and names the ones it does serve"),
        mcp::OmitEmpty("wait", &VMCreateIn::wait, "wait for ready+cloud-init (default true)"));
  }
};

// Only id and name are certain to be present. The other keys vanish when their text is empty, so a
// client should test for the key and not for an empty string.
struct VMCreateOut {
  std::string id;
  std::string name;
  std::string ip;
  std::string network;
  std::string network_ip;
  std::string ssh_command;
  std::string cloud_init;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("id", &VMCreateOut::id), mcp::Field("name", &VMCreateOut::name),
                           mcp::OmitEmpty("ip", &VMCreateOut::ip),
                           mcp::OmitEmpty("network", &VMCreateOut::network),
                           mcp::OmitEmpty("network_ip", &VMCreateOut::network_ip),
                           mcp::OmitEmpty("ssh_command", &VMCreateOut::ssh_command),
                           mcp::OmitEmpty("cloud_init", &VMCreateOut::cloud_init));
  }
};

// A tool without arguments still needs a field table, since its input schema is inferred from one;
// the empty tuple yields a record with no keys.
struct VMListIn {
  static auto McpFields() { return std::tuple<>(); }
};

// The key is required, so having no VMs shows as an empty list and not as a missing key.
struct VMListOut {
  std::vector<server::api::types::VM> vms;
  static auto McpFields() { return std::make_tuple(mcp::Field("vms", &VMListOut::vms)); }
};

struct VMInfoIn {
  std::string vm;
  static auto McpFields() { return std::make_tuple(mcp::Field("vm", &VMInfoIn::vm, kVMArgument)); }
};

// The VM is nested whole under its own key, which keeps ssh_command, a value that is not part of
// the API's record, apart from the API's fields.
struct VMInfoOut {
  server::api::types::VM vm;
  std::string ssh_command;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("vm", &VMInfoOut::vm),
                           mcp::OmitEmpty("ssh_command", &VMInfoOut::ssh_command));
  }
};

struct VMExecIn {
  std::string vm;
  std::string command;
  // In seconds. Zero is what an absent key leaves behind, so it asks for the default and not for
  // an immediate time-out.
  int64_t timeout_s = 0;
  static auto McpFields() {
    return std::make_tuple(
        mcp::Field("vm", &VMExecIn::vm, kVMArgument),
        mcp::Field("command", &VMExecIn::command, "shell command to run as the VM user"),
        mcp::OmitEmpty("timeout_s", &VMExecIn::timeout_s, "default 120"));
  }
};

// The two outputs and the exit code are written even when empty or zero: were exit_code an
// OmitEmpty field, a successful command would report no status at all. The key truncated appears
// only when true, and as there is one flag for both streams it does not tell which of them was
// cut.
struct VMExecOut {
  std::string stdout;
  std::string stderr;
  int64_t exit_code = 0;
  bool truncated = false;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("stdout", &VMExecOut::stdout),
                           mcp::Field("stderr", &VMExecOut::stderr),
                           mcp::Field("exit_code", &VMExecOut::exit_code),
                           mcp::OmitEmpty("truncated", &VMExecOut::truncated));
  }
};

// The mode travels as text because it is octal: JSON numbers allow no leading zero, and a plain
// 644 read as decimal would be octal 1204. Content is required, so an empty file is asked for with
// an explicit empty string and not by leaving the key out.
struct VMWriteFileIn {
  std::string vm;
  std::string path;
  std::string content;
  std::string mode;
  static auto McpFields() {
    return std::make_tuple(
        mcp::Field("vm", &VMWriteFileIn::vm, kVMArgument),
        mcp::Field("path", &VMWriteFileIn::path, "absolute path in the VM"),
        mcp::Field("content", &VMWriteFileIn::content, "file contents (UTF-8 text)"),
        mcp::OmitEmpty("mode", &VMWriteFileIn::mode, "octal file mode, default 0644"));
  }
};

// Writing an empty file still reports its count, since bytes is required and 0 is not dropped.
struct VMWriteFileOut {
  std::string path;
  int64_t bytes = 0;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("path", &VMWriteFileOut::path),
                           mcp::Field("bytes", &VMWriteFileOut::bytes));
  }
};

struct VMReadFileIn {
  std::string vm;
  std::string path;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("vm", &VMReadFileIn::vm, kVMArgument),
                           mcp::Field("path", &VMReadFileIn::path, "absolute path in the VM"));
  }
};

// An empty file gives an empty content string, which is distinct from an error. A missing
// truncated key means false.
struct VMReadFileOut {
  std::string content;
  bool truncated = false;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("content", &VMReadFileOut::content),
                           mcp::OmitEmpty("truncated", &VMReadFileOut::truncated));
  }
};

// An exposure as the tools show it, with the address to dial.
struct ExposureView {
  // The id is the API's text for the exposure, and VMUnexposeOut carries a key of the same name,
  // though VMUnexposeIn selects by port and not by id.
  std::string id;
  int64_t guest_port = 0;
  int64_t host_port = 0;
  std::string protocol;
  std::string address;
  std::string state;
  std::string reason;
  // Only address and reason may be missing; state is always there, so a client can judge an
  // exposure without first looking for a reason.
  static auto McpFields() {
    return std::make_tuple(
        mcp::Field("id", &ExposureView::id), mcp::Field("guest_port", &ExposureView::guest_port),
        mcp::Field("host_port", &ExposureView::host_port), mcp::Field("protocol", &ExposureView::protocol),
        mcp::OmitEmpty("address", &ExposureView::address), mcp::Field("state", &ExposureView::state),
        mcp::OmitEmpty("reason", &ExposureView::reason));
  }
};

struct VMExposeIn {
  std::string vm;
  int64_t guest_port = 0;
  // Zero means "allocate one", which loses nothing because a named port must be at least 1024.
  int64_t host_port = 0;
  std::string protocol;
  static auto McpFields() {
    return std::make_tuple(
        mcp::Field("vm", &VMExposeIn::vm, kVMArgument),
        mcp::Field("guest_port", &VMExposeIn::guest_port,
              "port the service listens on inside the guest"),
        mcp::OmitEmpty("host_port", &VMExposeIn::host_port,
                  "port to bind on the host; omit to allocate one from 30000-32767, a named "
                  "port must be >= 1024"),
        mcp::OmitEmpty("protocol", &VMExposeIn::protocol,
                  "tcp (the default) or udp; the same host port can carry one of each"));
  }
};

// The single exposure is wrapped in a key and has the same shape as an element of VMExposuresOut,
// so a client can handle both with one reader.
struct VMExposeOut {
  ExposureView exposure;
  static auto McpFields() { return std::make_tuple(mcp::Field("exposure", &VMExposeOut::exposure)); }
};

struct VMExposuresIn {
  std::string vm;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("vm", &VMExposuresIn::vm, kVMArgument));
  }
};

// A VM with nothing published yields an empty list under a key that is still written.
struct VMExposuresOut {
  std::vector<ExposureView> exposures;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("exposures", &VMExposuresOut::exposures));
  }
};

// The guest port is the main selector; the two optional fields settle ties. If guest port 80 is
// published on host ports 30001 and 30002, host_port must pick one; if guest port 53 is published
// over both tcp and udp, protocol must. Zero and empty text mean that the caller did not narrow
// the choice.
struct VMUnexposeIn {
  std::string vm;
  int64_t guest_port = 0;
  int64_t host_port = 0;
  std::string protocol;
  static auto McpFields() {
    return std::make_tuple(
        mcp::Field("vm", &VMUnexposeIn::vm, kVMArgument),
        mcp::Field("guest_port", &VMUnexposeIn::guest_port, "the guest port to stop publishing"),
        mcp::OmitEmpty("host_port", &VMUnexposeIn::host_port,
                  "host port, only needed when the same guest port is published more than once"),
        mcp::OmitEmpty("protocol", &VMUnexposeIn::protocol,
                  "tcp or udp, only needed when the same guest port is published in both"));
  }
};

// The fields that may be omitted from the request are required in the answer, so a caller who gave
// just a guest port learns which host port and protocol were meant.
struct VMUnexposeOut {
  std::string id;
  int64_t guest_port = 0;
  int64_t host_port = 0;
  std::string protocol;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("id", &VMUnexposeOut::id),
                           mcp::Field("guest_port", &VMUnexposeOut::guest_port),
                           mcp::Field("host_port", &VMUnexposeOut::host_port),
                           mcp::Field("protocol", &VMUnexposeOut::protocol));
  }
};

// Uses its own description instead of kVMArgument, to tell the client that a VM is destroyed only
// when it is named exactly.
struct VMDestroyIn {
  std::string vm;
  static auto McpFields() {
    return std::make_tuple(
        mcp::Field("vm", &VMDestroyIn::vm, "VM id or EXACT name; destruction is explicit-only"));
  }
};

struct VMDestroyOut {
  std::string id;
  std::string name;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("id", &VMDestroyOut::id), mcp::Field("name", &VMDestroyOut::name));
  }
};

// Only the public half of the CA's key belongs in this record. The label is a display aid and may
// be left out.
struct CAUploadIn {
  std::string public_key;
  std::string label;
  static auto McpFields() {
    return std::make_tuple(
        mcp::Field("public_key", &CAUploadIn::public_key,
              "the CA's PUBLIC key as one authorized_keys line, e.g. 'ssh-ed25519 AAAA... "
              "quill@laptop'"),
        mcp::OmitEmpty("label", &CAUploadIn::label,
                  "optional label for this CA in the console's list"));
  }
};

// The fingerprint and note are required; an upload without a label gets an answer without one.
struct CAUploadOut {
  std::string fingerprint;
  std::string label;
  std::string note;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("fingerprint", &CAUploadOut::fingerprint),
                           mcp::OmitEmpty("label", &CAUploadOut::label),
                           mcp::Field("note", &CAUploadOut::note));
  }
};

struct TenantInfoIn {
  static auto McpFields() { return std::tuple<>(); }
};

struct TenantInfoCA {
  std::string fingerprint;
  std::string label;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("fingerprint", &TenantInfoCA::fingerprint),
                           mcp::OmitEmpty("label", &TenantInfoCA::label));
  }
};

// Any of the three keys may be missing. Here expires_at is finished text, not a base::TimePoint,
// so the codec above does not format it: whoever fills the record must write the time in its final
// form, and empty text drops the key.
struct TenantInfoDelegation {
  std::string key_id;
  std::vector<std::string> principals;
  std::string expires_at;
  static auto McpFields() {
    return std::make_tuple(mcp::OmitEmpty("key_id", &TenantInfoDelegation::key_id),
                           mcp::OmitEmpty("principals", &TenantInfoDelegation::principals),
                           mcp::OmitEmpty("expires_at", &TenantInfoDelegation::expires_at));
  }
};

// The keys registered_cas and delegated are always written, so a tenant that has set up nothing
// still gets an empty list and a plain false.
struct TenantInfoOut {
  std::vector<TenantInfoCA> registered_cas;
  bool delegated = false;
  // Optional as a whole: without a value the key is left out, which spares clients an empty object
  // that could pass for a delegation. Code that fills this record must keep it in step with
  // delegated, as nothing here ties the two together.
  std::optional<TenantInfoDelegation> delegation;
  std::string gate;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("registered_cas", &TenantInfoOut::registered_cas),
                           mcp::Field("delegated", &TenantInfoOut::delegated),
                           mcp::OmitEmpty("delegation", &TenantInfoOut::delegation),
                           mcp::OmitEmpty("gate", &TenantInfoOut::gate));
  }
};

struct DelegateBeginIn {
  static auto McpFields() { return std::tuple<>(); }
};

// The certificate is passed as the file's contents, not as a path.
struct DelegateCompleteIn {
  std::string certificate;
  static auto McpFields() {
    return std::make_tuple(mcp::Field("certificate", &DelegateCompleteIn::certificate,
                                 "the contents of the *-cert.pub file your CA produced"));
  }
};

}  // namespace tarno::mcpserver
