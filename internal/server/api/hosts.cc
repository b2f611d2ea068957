// Enrollment and the host routes: POST /api/v1/enroll, POST /api/v1/enroll-tokens,
// GET /api/v1/hosts, DELETE /api/v1/hosts/{id}, POST .../revoke-credential and
// POST .../upgrade-agent; the agent-version floor that creations check.
#include <fmt/format.h>

#include "internal/joinblob/joinblob.h"
#include "internal/server/api/api.h"
#include "internal/server/api/json.h"
#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/hub/hub.h"
#include "internal/server/release/feature.h"
#include "internal/server/store/store.h"
#include "internal/version/version.h"

namespace tarno::server::api {

namespace {

// What an audit row keeps of a requested host name.
constexpr size_t kAuditNameBytes = 64;

// The whole seconds of a duration, truncated.
int64_t WholeSeconds(base::Duration d) {
  // A duration of 5.9 s reports as 5, so an age never reads higher than the time that has passed.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// "force" alone, empty or "true" forces; any other value does not.
bool forceParam(const httpserver::Request& r) {
  auto v = r.QueryValue("force");
  // An absent parameter yields no value and stays graceful, and so do "?force=1" and
  // "?force=false". The bare "?force" arrives as an empty string, which counts as yes.
  return v && (v->empty() || *v == "true");
}

}  // namespace

// Charges the attempt to the caller's bucket. An empty result lets the request go on to
// handleEnroll, while a 429 settles it from the head. Calling this twice for one request would
// spend two tokens, because allow() both asks and takes.
std::optional<httpserver::HeadAnswer> API::enrollHead(const httpserver::Request& head) {
  if (enrolls_.allow(bucketKey(clientIP(head)))) return std::nullopt;
  return httpserver::HeadAnswer{429, "rate limited"};
}

void API::handleEnroll(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  // The limiter has spent this attempt's token from the head already (enrollHead), so a
  // malformed or oversized body costs one as well.
  types::EnrollRequest req;
  // Enrollment has its own size limit, so it is tested here before decodeJSON applies the general
  // one for JSON bodies.
  if (r.BodyCutShort() || r.Body().size() > kMaxEnrollBodyBytes) {
    return httpserver::WriteError(w, 400, "bad request");
  }
  // On failure decodeJSON has already written the 400, so nothing more may be written here.
  if (!decodeJSON(w, r, req)) return;
  const std::string remote = clientIP(r);
  // Redemption spends the token and yields the new host's record in one call. A second use of the
  // same token ends in the refusal below.
  auto host = st_.RedeemEnrollmentToken(req.token, {.Name = req.name,
                                                    .OS = req.os,
                                                    .Arch = req.arch,
                                                    .Provisioner = req.provisioner,
                                                    .Remote = remote,
                                                    .BridgeCIDR = req.bridge_cidr});
  if (!host) {
    // Whatever failed, the caller learns only that it was refused.
    log_.Warn("enrollment refused", {{"remote", remote}, {"err", host.error()}});
    // A failed redemption yields no host and so no tenant, which is why the row goes to the system
    // tenant. The name comes from the caller and is cut to bound the row's size. The hash prefix
    // lets the row be matched to the token's mint row without storing the token.
    audit(store::SystemTenant, "host.enroll.denied",
          {{"remote", remote},
           {"name", req.name.substr(0, kAuditNameBytes)},
           {"token_hash_prefix", tokenHashPrefix(req.token)}});
    return httpserver::WriteError(w, 403, "forbidden");
  }
  // The credential carries the host's current generation. Once handleRevokeCredential raises the
  // stored number, a credential minted here no longer matches it.
  const std::string credential =
      hosttoken::Mint(cfg_.HostSecret, host->ID, host->CredGeneration, clock_.Now());
  // The fields are filled by position, so this order must follow the declaration of
  // EnrollResponse.
  writeJSON(w, 201, types::EnrollResponse{host->BridgeCIDR, credential, host->ID,
                                          cfg_.ServerCertSHA256});
}

// Mints a token for the calling tenant and returns it twice: bare, and packed in the join blob
// with the two advertised addresses and the certificate hash.
void API::handleCreateEnrollToken(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const std::string tenant = principalFromContext(r);
  auto token = st_.CreateEnrollmentToken(tenant);
  if (!token) return internalError(log_, w, "create enrollment token", token.error());
  // Audited before the blob is encoded, because the token exists in the store from here on even if
  // encoding fails.
  audit(tenant, "enroll-token.mint",
        {{"remote", clientIP(r)}, {"token_hash_prefix", tokenHashPrefix(*token)}});
  auto blob = joinblob::Encode(cfg_.AdvertiseHTTP, cfg_.AdvertiseQUIC, *token, cfg_.ServerCertSHA256);
  if (!blob) return internalError(log_, w, "encode join blob", blob.error());
  writeJSON(w, 201, types::EnrollTokenResponse{*blob, *token});
}

// An empty string covers both a server without a release source and one whose manifest has not
// arrived, so callers need no separate case for either.
std::string API::latestVersion() const {
  if (release_ == nullptr) return "";
  auto m = release_->Latest();
  return m ? m->version : "";
}

// Builds one listing entry from the stored row, the summed allocation, the registry's live state
// and any pending upgrade offer. Without live state the fields taken from it keep their defaults,
// so the host shows as offline.
types::Host API::toHostResponse(const store::Host& h, const store::Alloc& allocated,
                                const std::optional<registry::HostState>& live,
                                std::string_view latest_version) const {
  types::Host out;
  out.id = h.ID;
  out.name = h.Name;
  out.os = h.OS;
  out.arch = h.Arch;
  out.provisioner = h.Provisioner;
  out.bridge_cidr = h.BridgeCIDR;
  out.status = h.Status;
  out.enrolled_at = h.EnrolledAt;
  out.os_id = h.OSID;
  out.os_pretty = h.OSPretty;
  out.os_version = h.OSVersion;
  out.kernel = h.Kernel;
  out.cpu_model = h.CPUModel;
  out.virt = h.Virt;
  out.uplink_addr = h.UplinkAddr;
  out.allocated = {allocated.VCPUs, allocated.MemMB, allocated.DiskGB};
  if (live) {
    out.online = live->Online;
    out.stale = live->Stale;
    out.sessions = live->Sessions;
    out.agent_version = live->AgentVersion;
    out.capacity = {live->Capacity.VCPUs, live->Capacity.MemMB, live->Capacity.DiskGB};
    if (!live->HostNetworks.empty()) out.host_networks = live->HostNetworks;
    // A default time point means no report has been seen. Both last-seen fields then stay null
    // together instead of showing the clock's epoch and a huge age.
    if (live->LastSeen != base::TimePoint{}) {
      out.last_seen = live->LastSeen;
      out.seconds_since_last_seen = WholeSeconds(live->SinceLastSeen);
    }
    // Metrics describe the present, so they vanish once the host goes offline, whereas its
    // last-seen time, agent version and capacity remain.
    if (live->Online) {
      const registry::Metrics& m = live->Metrics;
      out.metrics = types::Metrics{m.UptimeS, m.MemUsedMB, m.MemAvailableMB, m.Load1,
                                   m.Load5,   m.Load15,    m.DiskUsedGB,     m.DiskFreeGB};
    }
  }
  // Has to follow the live block, since it reads the online flag and agent version set there.
  out.agent_update_available =
      types::agentUpdateAvailable(latest_version, out.online, out.agent_version);
  if (upgrader_ != nullptr) {
    PendingUpgrade p = upgrader_->PendingAgentUpgrade(h.ID);
    if (p.found) out.pending_upgrade = types::PendingUpgrade{p.version, WholeSeconds(p.age)};
  }
  return out;
}

// Hosts and allocations come from one snapshot, so the two agree with each other within a listing.
void API::handleListHosts(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto snap = st_.Snapshot();
  if (!snap) return internalError(log_, w, "list hosts", snap.error());
  HostStates states;
  writeJSON(w, 200, hostsOf(principalFromContext(r), *snap, states, latestVersion()));
}

// The caller owns `states`, which serves as a cache: a host's registry state is read at first need
// and reused by later calls given the same map. That keeps repeated listings consistent with one
// another.
std::vector<types::Host> API::hostsOf(std::string_view tenant, const store::FleetSnapshot& fleet,
                                      HostStates& states, std::string_view latest_version) const {
  std::vector<types::Host> out;
  for (const store::Host& h : fleet.Hosts) {
    // The test for an empty tenant matters because an ownerless host would otherwise match a
    // request whose principal is empty.
    if (h.Tenant.empty() || h.Tenant != tenant) continue;
    auto it = states.find(h.ID);
    // A host unknown to the registry is cached as an empty optional, so it is not asked for again.
    if (it == states.end()) it = states.emplace(h.ID, reg_.Get(h.ID)).first;
    auto alloc = fleet.Allocated.find(h.ID);
    out.push_back(toHostResponse(h, alloc == fleet.Allocated.end() ? store::Alloc{} : alloc->second,
                                 it->second, latest_version));
  }
  return out;
}

// Loads the host named in the path if the caller's tenant owns it. An empty result means the
// answer has been written and the handler must simply return.
std::optional<store::Host> API::ownedHost(httpserver::ResponseWriter& w,
                                          const httpserver::Request& r) {
  auto h = st_.GetHost(r.PathValue("id"));
  if (!h) {
    if (base::Is(h.error(), store::ErrNotFound)) {
      httpserver::WriteError(w, 404, "host not found");
    } else {
      internalError(log_, w, "get host", h.error());
    }
    return std::nullopt;
  }
  // Another tenant's host gets the same status and text as a missing one, so the answer does not
  // reveal that the id exists.
  if (h->Tenant.empty() || h->Tenant != principalFromContext(r)) {
    httpserver::WriteError(w, 404, "host not found");
    return std::nullopt;
  }
  return *h;
}

// Without force the host is only marked and the answer is 202, as the teardown is still to come.
// With force its records are removed at once and the answer is 200.
void API::handleDecommissionHost(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto h = ownedHost(w, r);
  if (!h) return;
  const std::string remote = clientIP(r);
  if (!forceParam(r)) {
    // The host was found a moment ago but may have been removed since, so "not found" still has to
    // map to 404 here.
    if (auto st = st_.DecommissionHost(h->ID); !st) {
      if (base::Is(st.error(), store::ErrNotFound)) {
        return httpserver::WriteError(w, 404, "host not found");
      }
      return internalError(log_, w, "decommission host", st.error());
    }
    audit(h->Tenant, "host.decommission", {{"host_id", h->ID}, {"remote", remote}});
    if (upgrader_ != nullptr) upgrader_->ClearAgentUpgrade(h->ID);
    // The poke and the notification follow the store write, so that whoever they wake reads the
    // new state.
    hub_.Poke(h->ID);
    notify();
    w.WriteHeader(202);
    return;
  }
  // The removal itself reports what it purged. Those rows are gone afterwards, so the audit entry
  // could not be composed by a later query.
  auto removed = st_.ForceRemoveHost(h->ID);
  if (!removed) {
    if (base::Is(removed.error(), store::ErrNotFound)) {
      return httpserver::WriteError(w, 404, "host not found");
    }
    return internalError(log_, w, "force remove host", removed.error());
  }
  // Joins the ids with commas: "v1" and "v2" give "v1,v2", and no volumes give an empty string.
  std::string volume_ids;
  for (const std::string& id : removed->VolumeIDs) {
    if (!volume_ids.empty()) volume_ids += ",";
    volume_ids += id;
  }
  audit(h->Tenant, "host.decommission",
        {{"force", "true"},
         {"host_id", h->ID},
         {"remote", remote},
         {"vms_purged", std::to_string(removed->VMsPurged)},
         {"volumes_destroyed", std::to_string(removed->VolumesDestroyed)},
         {"claims_unbound", std::to_string(removed->ClaimsUnbound)},
         {"volume_ids", volume_ids}});
  if (upgrader_ != nullptr) upgrader_->ClearAgentUpgrade(h->ID);
  hub_.Poke(h->ID);
  notify();
  w.WriteHeader(200);
}

// Raises the host's credential generation, for instance from 1 to 2, and leaves its other state to
// the store. The client address is handed over for the store's own audit row.
void API::handleRevokeCredential(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto h = ownedHost(w, r);
  if (!h) return;
  // The store audits "host.credential.revoke" in the same transaction. Nothing is poked:
  // the agent's next report fails its credential check and the host stays dark.
  auto bumped = st_.BumpCredGeneration(h->ID, clientIP(r));
  if (!bumped) {
    if (base::Is(bumped.error(), store::ErrNotFound)) {
      return httpserver::WriteError(w, 404, "host not found");
    }
    return internalError(log_, w, "revoke host credential", bumped.error());
  }
  w.WriteHeader(204);
}

// The checks run from server configuration to host to artifact, and the first failure decides the
// answer. A server without release discovery therefore answers 503 even for an unknown host.
void API::handleUpgradeAgent(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (release_ == nullptr || upgrader_ == nullptr) {
    return httpserver::WriteError(w, 503, "release discovery not configured");
  }
  // Fetched once and used to the end, so the compared version, the URL and the hash all belong to
  // the same release.
  auto manifest = release_->Latest();
  if (!manifest) return httpserver::WriteError(w, 503, "release manifest not fetched yet");
  auto h = ownedHost(w, r);
  if (!h) return;
  auto live = reg_.Get(h->ID);
  if (!live || !live->Online) return httpserver::WriteError(w, 409, "host is offline");
  // An agent that reported no version is refused too, since nothing shows that it is behind.
  if (live->AgentVersion.empty() || !version::Less(live->AgentVersion, manifest->version)) {
    return httpserver::WriteError(w, 409, "agent is not behind the latest release");
  }
  const relmanifest::Artifact* art = manifest->Find("tarno-agent", h->OS + "/" + h->Arch);
  if (art == nullptr) {
    return httpserver::WriteError(w, 409, "no tarno-agent artifact for " + h->OS + "/" + h->Arch);
  }
  // The offer is recorded before the poke, so it is already there when the host is woken. The 202
  // says that the upgrade was offered, not that it has run.
  upgrader_->OfferAgentUpgrade(h->ID, manifest->version, art->url, art->sha256);
  hub_.Poke(h->ID);
  audit(h->Tenant, "host.agent.upgrade",
        {{"host_id", h->ID},
         {"remote", clientIP(r)},
         {"from", live->AgentVersion},
         {"to", manifest->version}});
  w.WriteHeader(202);
}

// Returns true when it has written a 409 and the caller must stop, false when the caller may go
// on. For a host that is not reporting, `judge_offline` decides: false lets it pass, true refuses
// it.
bool API::refuseBelowFloor(httpserver::ResponseWriter& w, std::string_view host_id,
                           bool judge_offline, const release::Feature& feature) {
  auto live = reg_.Get(host_id);
  const bool reporting = live && live->Online;
  if (!reporting && !judge_offline) return false;
  if (reporting && feature.SupportedBy(live->AgentVersion)) return false;
  std::string name(host_id);
  // If the lookup fails the id stands in for the name, so the message still names the host.
  if (auto h = st_.GetHost(host_id)) name = h->Name;
  std::string text;
  // This case must come first, because `live` may be empty here and the later branches dereference
  // it.
  if (!reporting) {
    text = fmt::format("host {} ({}) is not reporting, so nothing says its agent carries {} ({})",
                       name, host_id, feature.Name, feature.Since);
  } else if (!live->AgentVersion.empty()) {
    text = fmt::format("host {} ({}) runs agent {}, which predates {} ({})", name, host_id,
                       live->AgentVersion, feature.Name, feature.Since);
  } else {
    text = fmt::format(
        "host {} ({}) has reported no agent version, so nothing says it is new enough for {} ({})",
        name, host_id, feature.Name, feature.Since);
  }
  if (!feature.Consequence.empty()) text += ": " + std::string(feature.Consequence);
  text += ". Upgrade that host's agent — the console's upgrade button, or POST " +
          URL("/api/v1/hosts/" + std::string(host_id) + "/upgrade-agent") + " — then retry.";
  httpserver::WriteError(w, 409, text);
  return true;
}

}  // namespace tarno::server::api
