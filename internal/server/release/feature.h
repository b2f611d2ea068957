// Agent feature gates: named agent capabilities with the first agent version that has them.
//
// The API, the sync service and the MCP tools ask SupportedBy before using a capability
// that an older agent would silently get wrong; refusals quote Name, Since and Consequence.
//
// Thread-safety: the gates are constants and SupportedBy is pure; safe from any thread.
#pragma once

#include <string_view>

namespace tarno::server::release {

struct Feature {
  // Texts with static storage: the gates below are constants made at build time.
  std::string_view Name;         // the capability as users read it
  std::string_view Since;        // the first agent version that has it
  std::string_view Consequence;  // what goes wrong when it is used on an older agent

  // True when `agent_version` and Since both take part in the version order and
  // `agent_version` is not below Since. An empty or free-form version supports nothing.
  bool SupportedBy(std::string_view agent_version) const;
};

inline constexpr Feature CertifiedHostKeys{
    "certified host keys", "v0.0.4",
    "a guest created there gets no certified host key, so nothing could verify it and it "
    "would be unreachable through the gate"};

inline constexpr Feature DatagramExposures{
    "datagram exposures", "v0.0.5",
    "a UDP grant there would be bound as TCP and reported active, publishing a port that "
    "carries no datagrams"};

inline constexpr Feature Volumes{
    "volumes", "v0.0.8-pre.1",
    "a guest created there would boot without its volumes and write the data meant for them "
    "to its root disk"};

// CertifiedHostKeys.SupportedBy(agent_version).
bool CertifiesGuestHostKeys(std::string_view agent_version);

}  // namespace tarno::server::release
