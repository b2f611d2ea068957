// The volume claims a VM creation names: resolution to claim ids and their presence on the
// host. The claim routes are in volumeclaims.cc.
#include <map>
#include <set>

#include "internal/server/api/api.h"
#include "internal/server/api/claims.h"
#include "internal/server/store/store.h"

namespace tarno::server::api {

std::optional<bool> presenceOf(const store::VolumeClaim& claim,
                               const std::optional<registry::HostState>& host_state) {
  // An offline host's last report is not used: it yields unknown even if it listed the volume as
  // present.
  if (claim.BoundVolumeID.empty() || !host_state || !host_state->Online) return std::nullopt;
  for (const registry::VolumeStatus& v : host_state->Volumes) {
    if (v.VolumeID == claim.BoundVolumeID) return v.Present;
  }
  return std::nullopt;
}

// Turns references, each a claim id or a name, into ids in the given order. A refusal is a
// successful result carrying a status and text, while a store failure is returned as an error, so
// callers must check both.
base::Result<API::ClaimResolution> API::resolveClaims(std::string_view tenant,
                                                      std::string_view host_id,
                                                      const std::vector<std::string>& refs) {
  ClaimResolution out;
  if (refs.empty()) return out;
  auto claims = st_.ListVolumeClaims(tenant);
  if (!claims) return base::Fail(claims.error());
  // The maps point into the vector in claims, which must stay unchanged while they are used.
  std::map<std::string, const store::VolumeClaim*, std::less<>> by_id, by_name;
  for (const store::VolumeClaim& c : *claims) {
    by_id.emplace(c.ID, &c);
    by_name.emplace(c.Name, &c);
  }
  std::set<std::string, std::less<>> seen;
  // Registry readings per host, once each.
  std::map<std::string, std::optional<registry::HostState>, std::less<>> states;
  auto refuse = [&](int status, std::string text) {
    // Drops ids already collected, so a refusal never carries a partial list.
    out.ids.clear();
    out.status = status;
    out.refusal = std::move(text);
    return out;
  };
  for (const std::string& ref : refs) {
    const store::VolumeClaim* c = nullptr;
    // An id match wins over a claim that has the same text as its name.
    if (auto it = by_id.find(ref); it != by_id.end()) {
      c = it->second;
    } else if (auto jt = by_name.find(ref); jt != by_name.end()) {
      c = jt->second;
    }
    if (c == nullptr) return refuse(404, "unknown volume claim " + ref);
    // Keyed by id, so naming one claim by its id and again by its name is also caught.
    if (!seen.insert(c->ID).second) return refuse(400, "volume claim " + c->Name + " named twice");
    if (c->BoundVolumeID.empty()) return refuse(409, "volume claim " + c->Name + " has no backing volume");
    if (c->HostID != host_id) {
      return refuse(409, "volume claim " + c->Name + " is bound to host " + c->HostID +
                             "; its data lives there, so a VM using it must be placed there");
    }
    auto st = states.find(c->HostID);
    if (st == states.end()) st = states.emplace(c->HostID, reg_.Get(c->HostID)).first;
    // Unknown presence counts as unavailable, just like a reported absence.
    if (presenceOf(*c, st->second) != std::optional<bool>(true)) {
      return refuse(409, "volume claim " + c->Name + " is not available on host " +
                             std::string(host_id));
    }
    out.ids.push_back(c->ID);
  }
  return out;
}

}  // namespace tarno::server::api
