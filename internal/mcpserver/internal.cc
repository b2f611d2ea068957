/*
 * Holds the decisions and wording behind the tools, computed from listings the callers have
 * already fetched. EligibleHost and MatchExposure each filter a listing down to one entry, and on
 * failure use the describing helpers to put the alternatives into the error text. ExposureViewOf
 * and ParseMode convert single values. Nothing here does I/O or keeps state, so results depend on
 * the arguments alone.
 */
#include "internal/mcpserver/internal.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/server/release/feature.h"

namespace tarno::mcpserver {

namespace types = server::api::types;

namespace {

std::string JoinOrNone(const std::vector<std::string>& parts, std::string_view sep) {
  if (parts.empty()) return "none";
  return fmt::format("{}", fmt::join(parts, sep));
}

// Shared by EligibleHost and DescribeHostNetworks, so that the hosts named in a refusal are the
// same ones that were considered for the choice.
bool Placeable(const types::Host& h) {
  return h.online && server::release::CertifiesGuestHostKeys(h.agent_version);
}

// Every placeable host as "name: net, net" (or "name: none"), joined by "; ".
std::string DescribeHostNetworks(std::span<const types::Host> hosts) {
  std::vector<std::string> parts;
  for (const auto& h : hosts) {
    if (!Placeable(h)) continue;
    parts.push_back(h.name + ": " + JoinOrNone(h.host_networks, ", "));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace

std::string DescribeHosts(std::span<const types::Host> hosts) {
  std::vector<std::string> parts;
  for (const auto& h : hosts) {
    parts.push_back(fmt::format("{} ({})", h.name, h.online ? "online" : "offline"));
  }
  return JoinOrNone(parts, ", ");
}

// Counts why online hosts were passed over while searching, so that the refusal can name the
// cause. Offline hosts are not counted, which is why an empty listing and one with only offline
// hosts both end in "no online hosts".
base::Result<types::Host> EligibleHost(std::span<const types::Host> hosts,
                                       std::string_view network) {
  int lacking_network = 0;
  int too_old = 0;
  for (const auto& h : hosts) {
    if (!h.online) continue;
    if (!Placeable(h)) {
      ++too_old;
      continue;
    }
    if (network.empty() ||
        std::find(h.host_networks.begin(), h.host_networks.end(), network) !=
            h.host_networks.end()) {
      return h;
    }
    ++lacking_network;
  }
  // A missing network is reported ahead of old agents. With one outdated host and one current host
  // that serves only "lan", a request for "wan" sets both counters to 1 and gets the network
  // message. An empty `network` never raises this counter, so the name quoted here is not empty.
  if (lacking_network > 0) {
    return base::Failf(
        "no eligible host advertises network {} (online hosts advertise: {}); name a host "
        "that does, restart an agent with --host-network {}=<bridge>, or omit network for the "
        "NAT underlay",
        base::Quote(network), DescribeHostNetworks(hosts), network);
  }
  if (too_old == 0) return base::Fail("no online hosts");
  // The doubled braces are fmt's escape and print as {id}.
  return base::Failf(
      "no eligible hosts: {} online host(s) run agents that predate certified host keys ({}), "
      "so a VM created on them could not be verified; upgrade an agent (the console's upgrade "
      "button, or POST /api/v1/hosts/{{id}}/upgrade-agent) and try again",
      too_old, server::release::CertifiedHostKeys.Since);
}

ExposureView ExposureViewOf(const types::Exposure& e) {
  ExposureView v;
  v.id = e.id;
  v.guest_port = e.guest_port;
  v.host_port = e.host_port;
  v.protocol = e.protocol;
  v.state = e.state;
  v.reason = e.reason;
  // Without a host address v.address is left unset instead of becoming a bare ":port".
  if (!e.host_addr.empty()) {
    // A colon marks an IPv6 address, whose brackets keep the port apart from the address's own
    // colons.
    v.address = e.host_addr.find(':') != std::string::npos
                    ? fmt::format("[{}]:{}", e.host_addr, e.host_port)
                    : fmt::format("{}:{}", e.host_addr, e.host_port);
  }
  return v;
}

std::string DescribeExposures(std::span<const types::Exposure> exposures) {
  std::vector<std::string> parts;
  for (const auto& e : exposures) {
    parts.push_back(fmt::format("{}:{}/{}", e.guest_port, e.host_port, e.protocol));
  }
  return JoinOrNone(parts, ", ");
}

// If guest port 80 is published as 8080/tcp and 8081/tcp, giving only 80 leaves two candidates and
// is refused; adding host_port 8081 leaves one, which is returned as a copy.
base::Result<types::Exposure> MatchExposure(std::span<const types::Exposure> exposures,
                                            std::string_view vm_name, int64_t guest_port,
                                            int64_t host_port, std::string_view protocol) {
  std::vector<types::Exposure> candidates;
  for (const auto& e : exposures) {
    if (e.guest_port != guest_port) continue;
    if (host_port != 0 && e.host_port != host_port) continue;
    if (!protocol.empty() && e.protocol != protocol) continue;
    candidates.push_back(e);
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.size() > 1) {
    return base::Failf(
        "vm {} publishes guest port {} more than once ({}); name host_port or protocol to pick "
        "one",
        vm_name, guest_port, DescribeExposures(candidates));
  }
  // Lists everything the VM publishes, not the candidates, which are empty at this point.
  return base::Failf("vm {} publishes no guest port {} (published: {})", vm_name, guest_port,
                     DescribeExposures(exposures));
}

// Reads digits from the left, multiplying by 8 each time: "644" goes 6, 52, 420. Reading stops at
// the first character outside 0 to 7, so "644x" gives the same mode, while "8" has no octal digit
// and fails.
base::Result<uint32_t> ParseMode(std::string_view text) {
  if (text.empty()) return 0644u;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r')) {
    ++i;
  }
  uint64_t mode = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i, ++digits) {
    mode = mode * 8 + static_cast<uint64_t>(text[i] - '0');
    // Checked after each digit, so `mode` is below 2^32 before the next multiplication and the
    // 64-bit value cannot wrap, however long the text is. The largest accepted number is octal
    // 37777777777.
    if (mode > std::numeric_limits<uint32_t>::max()) {
      return base::Failf("bad mode {}: octal number out of range for 32 bits",
                         base::Quote(text));
    }
  }
  if (digits == 0) return base::Failf("bad mode {}: expected an octal number", base::Quote(text));
  return static_cast<uint32_t>(mode);
}

}  // namespace tarno::mcpserver
