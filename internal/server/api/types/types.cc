/*
 * Backs the records with what needs no template: their list of names, two derived values, and the
 * helpers that codec.h calls for embedded JSON and type errors. Stored text is parsed to a node
 * tree and rebuilt as ordered JSON by FromNode; reading takes the same step from a node back to
 * text. All of it is stateless.
 */
#include "internal/server/api/types/types.h"

#include <array>

#include <fmt/format.h>

#include "internal/server/api/types/codec.h"
#include "internal/version/version.h"

namespace tarno::server::api::types {

namespace {

// Kept by hand beside types.h: a new record needs its name here and the size raised. A size larger
// than the list would leave empty names at the end.
constexpr std::array<std::string_view, 34> kRecordNames = {
    "Capacity",         "Metrics",           "PendingUpgrade",
    "InjectedKey",      "TrustedCA",         "ExposureSessions",
    "Host",             "VM",                "Exposure",
    "VolumeClaim",      "AuditEvent",        "StateSnapshot",
    "EnrollRequest",    "EnrollResponse",    "EnrollTokenResponse",
    "CreateVMRequest",  "CreateVMResponse",  "PatchVMRequest",
    "CreateExposureRequest", "CreateVolumeClaimRequest", "StreamTicketResponse",
    "Me",               "CreateAPITokenRequest", "CreateAPITokenResponse",
    "APIToken",         "SSHCAResponse",     "UserCARequest",
    "UserCAUploadResponse", "UserCA",        "RevokeSSHCertRequest",
    "RevokedCert",      "DelegationChallenge", "DelegationRequest",
    "Delegation",
};

nlohmann::ordered_json FromNode(const base::JsonNode& n) {
  using Kind = base::JsonNode::Kind;
  switch (n.kind) {
    case Kind::kNull: return nullptr;
    case Kind::kBool: return n.boolean;
    case Kind::kNumber:
      // Integer forms go first because a double would round large values: 18446744073709551615
      // fits only the unsigned one.
      if (n.is_integer) return n.integer;
      if (n.is_unsigned) return n.unsigned_integer;
      return n.number;
    case Kind::kString: return n.string;
    case Kind::kArray: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& item : n.items) out.push_back(FromNode(item));
      return out;
    }
    case Kind::kObject: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      // A repeated key keeps its first place but takes the last value: a, b, a with 1, 2, 3 gives
      // a=3, b=2.
      for (const auto& m : n.members) out[m.key] = FromNode(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

std::span<const std::string_view> RecordNames() {
  return kRecordNames;
}

std::string_view deriveLifecycle(const LifecycleInputs& in) {
  if (in.deleted) return "deleting";
  if (!in.host_online) return "unreachable";
  // What the host reported outranks what is stored; with neither, the VM counts as still creating.
  const std::string_view s = in.phase.empty() ? in.status : in.phase;
  if (s == "failed") return "failed";
  if (s == "pending" || s == "creating" || s.empty()) return "creating";
  // Same precedence for power: desired "running" but reported "stopped" gives "stopped", as does
  // any text other than "running".
  const std::string_view p = in.actual_power.empty() ? in.power_state : in.actual_power;
  return p == "running" ? "ready" : "stopped";
}

bool agentUpdateAvailable(std::string_view latest_version, bool online,
                          std::string_view agent_version) {
  // The empty checks come first, so version::Less only ever sees two non-empty versions.
  return !latest_version.empty() && online && !agent_version.empty() &&
         version::Less(agent_version, latest_version);
}

namespace detail {

nlohmann::ordered_json EmbedRaw(const RawJSON& raw) {
  // Stored details are our own compact JSON objects; anything else travels as its text.
  if (auto parsed = base::JsonParseTree(raw.text)) return FromNode(*parsed);
  return raw.text;
}

// The text is written anew from the tree, so the sender's spacing is lost.
std::string RawFromNode(const base::JsonNode& n) { return base::JsonDump(FromNode(n)); }

// `at` is the nearest key, not a path; a bad list element is reported under its list's key, as in
// "volume_claims: want string".
base::Error WrongType(std::string_view at, std::string_view want) {
  return base::Error(fmt::format("{}: want {}", at, want));
}

}  // namespace detail

}  // namespace tarno::server::api::types
