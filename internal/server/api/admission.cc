/*
 * Builds the admission texts from the values passed in. For capacity, each resource becomes one
 * row that is tested twice: counting what is still being torn down decides whether to refuse, and
 * leaving it out decides whether waiting would help, which selects the wording. The network
 * function does not decide anything about admission: it returns a refusal on every call, and its
 * early returns only pick the reason. The key description falls back to the line's first field
 * when parsing fails.
 */
#include "internal/server/api/admission.h"

#include <cctype>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/names/names.h"
#include "internal/sshkey/key.h"

namespace tarno::server::api {

namespace {

// Both limits count bytes and bound how much of the supplied line ends up in an InjectedKey.
constexpr size_t kMaxKeyCommentLen = 128;
constexpr size_t kMaxKeyTypeLen = 32;

// One resource of a capacity check: the request, what live objects hold, what is still being torn
// down, and the cap. The unit is printed directly after each number and may be empty.
struct dimension {
  std::string_view noun;
  std::string_view unit;
  int64_t want = 0;
  int64_t live = 0;
  int64_t pending = 0;
  int64_t limit = 0;  // 0: unlimited

  // Strictly greater, so a request that fills the cap exactly is admitted: 4096 + 2048 + 2048
  // against 8192 fits.
  bool overWithPending() const { return limit > 0 && live + pending + want > limit; }
  bool overLiveAlone() const { return limit > 0 && live + want > limit; }
};

// The agent's advertised cap when it is below the machine's size; 0 (no limit) otherwise.
int64_t declaredLimit(int64_t advertised, int64_t machine_total) {
  // 8192 of 16384 gives 8192; 16384 of 16384 gives 0. A total of 0, as when there are no metrics,
  // also gives 0, so an unknown machine size means no limit.
  return advertised > 0 && machine_total > 0 && advertised < machine_total ? advertised : 0;
}

// The held figure includes the pending part: 4096 live and 2048 pending print as 6144. The
// teardown clause can therefore say "of it".
std::string held(const dimension& d) {
  return fmt::format("{} — needs {}{}, already holds {} of {}{}", d.noun, d.want, d.unit,
                     d.live + d.pending, d.limit, d.unit);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string overCapacityRefusal(std::string_view host_name, std::string_view host_id,
                                std::string_view subject, const store::Alloc& want,
                                const store::Commitment& c, const registry::HostState& live) {
  // The machine's total is not reported directly but summed from used and available, or used and
  // free. vCPUs carry a fixed limit of 0 and so can never bind.
  const dimension dims[] = {
      {"vcpus", "", want.VCPUs, c.Live.VCPUs, c.Pending.VCPUs, 0},
      {"memory", "MB", want.MemMB, c.Live.MemMB, c.Pending.MemMB,
       declaredLimit(live.Capacity.MemMB, live.Metrics.MemUsedMB + live.Metrics.MemAvailableMB)},
      {"disk", "GB", want.DiskGB, c.Live.DiskGB, c.Pending.DiskGB,
       declaredLimit(live.Capacity.DiskGB, live.Metrics.DiskUsedGB + live.Metrics.DiskFreeGB)},
  };
  // Points into dims, in the order memory, disk, which is also the order of the clauses.
  std::vector<const dimension*> binding;
  bool live_alone_fits = true;
  for (const dimension& d : dims) {
    if (d.overWithPending()) binding.push_back(&d);
    // One resource that is over without the pending part is enough to drop the "yet" wording,
    // since the end of the teardown would not make room. With 4096 live, 2048 pending and a cap of
    // 8192, asking for 3072 fits live alone (7168), but 5120 does not (9216).
    if (d.overLiveAlone()) live_alone_fits = false;
  }
  if (binding.empty()) return "";
  std::vector<std::string> clauses;
  if (live_alone_fits) {
    for (const dimension* d : binding) {
      // The pending figure is above 0 here: the row is over the cap with it and within the cap
      // without it.
      clauses.push_back(held(*d) + fmt::format(", {}{} of it by the teardown", d->pending, d->unit));
    }
    std::string tail;
    if (c.PendingVMs == 1) {
      tail = "1 VM deleted from that host is still being torn down";
    } else if (c.PendingVMs > 1) {
      tail = fmt::format("{} VMs deleted from that host are still being torn down", c.PendingVMs);
    } else {
      // No VM is pending, yet something pending is in the way, so the space is put down to deleted
      // volumes.
      tail = "Deleted volumes still occupy disk space until the host reclaims their files";
    }
    return fmt::format(
        "host {} ({}) has no room for this {} yet: {}. {}. Wait for the teardown to finish and "
        "create it again, ask for less, or create it on a host with room.",
        host_name, host_id, subject, Join(clauses, "; "), tail);
  }
  for (const dimension* d : binding) clauses.push_back(held(*d));
  return fmt::format(
      "host {} ({}) has no room for this {}: {}. Ask for less, delete a VM on that host or remove "
      "an unused volume to free capacity, or create it on a host with room.",
      host_name, host_id, subject, Join(clauses, "; "));
}

std::string noNetworkRefusal(std::string_view host_name, std::string_view host_id,
                             std::string_view network, std::string_view host_os, bool reporting,
                             const std::vector<std::string>& advertised) {
  std::string text = fmt::format("host {} ({}) is not advertising network {}",
                                 base::QuoteWhole(host_name), host_id, base::QuoteWhole(network));
  // An empty OS counts as unknown and falls through to the later reasons. A known OS that cannot
  // serve named networks comes first, because neither waiting nor reconfiguring the agent would
  // help.
  if (!host_os.empty() && !names::OSServesNamedNetworks(host_os)) {
    return text + fmt::format(
                      ": its OS ({}) cannot serve named networks. Place bridged guests on a Linux "
                      "host, or create without a network for the NAT underlay.",
                      host_os);
  }
  // Tested before the advertised list, so a list passed for a host that is not reporting is left
  // out of the text.
  if (!reporting) {
    return text +
           ": it is not currently reporting, so its networks cannot be confirmed. Wait for the "
           "host to come online, or create without a network for the NAT underlay.";
  }
  if (!advertised.empty()) {
    return text + fmt::format(
                      ": it advertises {}. Pick one of those, restart the agent with "
                      "--host-network {}=<bridge>, or create without a network for the NAT "
                      "underlay.",
                      Join(advertised, ", "), network);
  }
  return text +
         ": its agent is configured with no named networks. Restart the agent with "
         "--host-network " +
         std::string(network) + "=<bridge>, or create without a network for the NAT underlay.";
}

// Trimming comes first, so a line of blanks counts as empty and the fallback below always finds a
// non-empty first field. The casts matter because isspace is undefined for negative char values.
types::InjectedKey describeKey(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (line.empty()) return {};
  if (auto k = sshkey::ParseAuthorizedKey(line)) {
    return {std::string(k->key.Type()), sshkey::Fingerprint(k->key),
            k->comment.substr(0, kMaxKeyCommentLen)};
  }
  const size_t end = line.find_first_of(" \t");
  // Without a blank, `end` is npos and the minimum is 32; substr then stops at the end of a
  // shorter line.
  return {std::string(line.substr(0, std::min(end, kMaxKeyTypeLen))), "", ""};
}

}  // namespace tarno::server::api
