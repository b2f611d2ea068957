/*
 * Keeps one immutable state per host and replaces it whole on each write. Small changes go through
 * Modify, which copies, edits and installs under one exclusive lock, while UpdateReport builds a
 * new state and carries the Hello fields over. Get holds the lock just long enough to take a
 * reference.
 */
#include "internal/server/registry/registry.h"

#include <mutex>
#include <utility>

namespace tarno::server::registry {

Registry::Registry(const base::Clock& clock) : clock_(clock) {}

void Registry::Modify(std::string_view host_id, const std::function<void(HostState&)>& change) {
  std::unique_lock lk(mu_);
  auto it = hosts_.find(host_id);
  auto next = it == hosts_.end() ? std::make_shared<HostState>()
                                 : std::make_shared<HostState>(*it->second);
  // Runs with mu_ held, so `change` must not call back into the registry. If it throws, the stored
  // state is untouched.
  change(*next);
  if (it == hosts_.end()) {
    hosts_.emplace(std::string(host_id), std::move(next));
  } else {
    it->second = std::move(next);
  }
}

void Registry::UpdateReport(std::string_view host_id, Report report) {
  std::unique_lock lk(mu_);
  auto next = std::make_shared<HostState>();
  // Fills only the Report part; a field that HostState adds must be carried over below or it
  // resets with each report.
  static_cast<Report&>(*next) = std::move(report);
  next->LastSeen = clock_.Now();
  auto it = hosts_.find(host_id);
  if (it == hosts_.end()) {
    hosts_.emplace(std::string(host_id), std::move(next));
    return;
  }
  const HostState& prev = *it->second;
  next->Sessions = prev.Sessions;
  next->AgentVersion = prev.AgentVersion;
  next->HostNetworks = prev.HostNetworks;
  it->second = std::move(next);
}

void Registry::RecordConnect(std::string_view host_id) {
  Modify(host_id, [](HostState& s) { s.Sessions++; });
}

void Registry::SetAgentVersion(std::string_view host_id, std::string version) {
  Modify(host_id, [&](HostState& s) { s.AgentVersion = std::move(version); });
}

void Registry::SetHostNetworks(std::string_view host_id, std::vector<std::string> networks) {
  Modify(host_id, [&](HostState& s) { s.HostNetworks = std::move(networks); });
}

std::optional<HostState> Registry::Get(std::string_view host_id) const {
  Entry entry;
  base::TimePoint now;
  {
    std::shared_lock lk(mu_);
    auto it = hosts_.find(host_id);
    if (it == hosts_.end()) return std::nullopt;
    entry = it->second;
    // Read under the lock, so no report can be stamped between finding the entry and taking the
    // time.
    now = clock_.Now();
  }
  HostState out = *entry;  // deep copy, outside the lock: the stored state never changes
  if (out.LastSeen != base::TimePoint{}) {
    out.SinceLastSeen = now - out.LastSeen;
    out.Online = out.SinceLastSeen < OnlineWindow;
    out.Stale = out.SinceLastSeen >= StaleWindow;
  }
  return out;
}

}  // namespace tarno::server::registry
