// The volume claim routes: POST and GET /api/v1/volume-claims, GET and DELETE
// /api/v1/volume-claims/{id}; admission of a new claim onto its host.
#include <fmt/format.h>

#include "internal/names/names.h"
#include "internal/server/api/admission.h"
#include "internal/server/api/api.h"
#include "internal/server/api/claims.h"
#include "internal/server/api/json.h"
#include "internal/server/hub/hub.h"
#include "internal/server/release/feature.h"
#include "internal/server/store/store.h"

namespace tarno::server::api {

// The first match decides the status. A claim with no bound volume is "unbound" before the VM or
// the report is looked at, and a VM outranks presence. A bound claim with no VM and `present`
// false becomes "provisioning"; with `present` true it becomes "available".
types::VolumeClaim claimToWire(const store::VolumeClaim& claim, std::optional<bool> present) {
  types::VolumeClaim out;
  out.id = claim.ID;
  out.name = claim.Name;
  out.size_gb = claim.SizeGB;
  out.host_id = claim.HostID;
  out.vm_id = claim.VMID;
  out.present = present;
  out.created_at = claim.CreatedAt;
  if (claim.BoundVolumeID.empty()) {
    out.status = "unbound";
  } else if (!claim.VMID.empty()) {
    out.status = "attached";
  } else if (present == std::optional<bool>(true)) {
    out.status = "available";
  } else {
    // Both "reported absent" and "nothing known" (nullopt) end here; `present` goes out unchanged,
    // so a client can still tell false from null.
    out.status = "provisioning";
  }
  return out;
}

// On nullopt the error response has already been written, so a caller must return without writing
// another. A claim of another tenant gets the same 404 text as a missing one, which keeps its
// existence hidden.
std::optional<store::VolumeClaim> API::ownedClaim(httpserver::ResponseWriter& w,
                                                  const httpserver::Request& r) {
  auto claim = st_.GetVolumeClaim(r.PathValue("id"));
  if (!claim) {
    if (base::Is(claim.error(), store::ErrNotFound)) {
      httpserver::WriteError(w, 404, "not found");
    } else {
      internalError(log_, w, "get volume claim", claim.error());
    }
    return std::nullopt;
  }
  // The empty check comes first so that a claim without a tenant cannot match an empty principal.
  if (claim->Tenant.empty() || claim->Tenant != principalFromContext(r)) {
    httpserver::WriteError(w, 404, "not found");
    return std::nullopt;
  }
  return std::move(*claim);
}

// Has three outcomes: a failed Result when the store fails, an admission with a refusal text and
// its HTTP status, or a default admission whose empty refusal means yes. The caller holds
// volumeMu_ until its insert is done, as the capacity answer is otherwise out of date. Ownership
// is settled before any check whose text tells something about the host.
base::Result<API::VolumeAdmission> API::admitVolumeHost(std::string_view tenant,
                                                        std::string_view host_id, int64_t size_gb) {
  auto host = st_.GetHost(host_id);
  if (!host) {
    if (base::Is(host.error(), store::ErrNotFound)) return VolumeAdmission{"unknown host_id", 400};
    return base::Fail(host.error());
  }
  // Another tenant's host looks exactly like a missing one.
  if (host->Tenant.empty() || host->Tenant != tenant) return VolumeAdmission{"unknown host_id", 400};
  // Enrolment comes from the store, while online state, agent version and capacity come from the
  // registry, so both must agree.
  if (host->Status != store::HostEnrolled) {
    return VolumeAdmission{"host is not accepting new volumes", 409};
  }
  auto live = reg_.Get(host_id);
  if (!live || !live->Online) return VolumeAdmission{"host is offline", 409};
  if (!release::Volumes.SupportedBy(live->AgentVersion)) {
    return VolumeAdmission{"host agent does not support volumes", 409};
  }
  // Read last, once the cheaper refusals are ruled out. A volume asks for disk alone, hence the
  // two zeros: with 100 GB offered and 0 held, 101 is refused.
  auto held = st_.CommittedOnHost(host_id);
  if (!held) return base::Fail(held.error());
  std::string refusal = overCapacityRefusal(host->Name, host->ID, "volume", {0, 0, size_gb}, *held, *live);
  if (!refusal.empty()) return VolumeAdmission{std::move(refusal), 409};
  return VolumeAdmission{};
}

// Checks the request's own fields before it takes the lock or asks about the host, and answers
// with the first fault found. Audit, poke and notify run only after a successful insert.
void API::handleCreateVolumeClaim(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  types::CreateVolumeClaimRequest req;
  if (!decodeJSON(w, r, req)) return;
  if (!names::IsRFC1123Label(req.name)) {
    return httpserver::WriteError(
        w, 400, "name must be 1-63 chars of [a-z0-9-], starting and ending alphanumeric");
  }
  // Both ends are allowed: 1 and kMaxClaimGB pass, 0 and kMaxClaimGB + 1 do not.
  if (req.size_gb < 1 || req.size_gb > kMaxClaimGB) {
    return httpserver::WriteError(w, 400, fmt::format("size_gb must be in [1, {}]", kMaxClaimGB));
  }
  if (req.host_id.empty()) return httpserver::WriteError(w, 400, "host_id required");
  const std::string tenant = principalFromContext(r);

  // Both results live outside the locked block so that responses are written after the lock is
  // released. The claim starts as a failure and holds a value only if the insert ran.
  base::Result<VolumeAdmission> admitted = VolumeAdmission{};
  base::Result<store::VolumeClaim> claim = base::Fail("not created");
  {
    // Two creations must not both pass the capacity check before either is inserted.
    std::lock_guard lk(volumeMu_);
    admitted = admitVolumeHost(tenant, req.host_id, req.size_gb);
    if (admitted && admitted->refusal.empty()) {
      claim = st_.CreateVolumeClaimOnHost(tenant, req.name, req.size_gb, req.host_id);
    }
  }
  // The admission must be examined before the claim: after a refusal the claim still holds its
  // "not created" placeholder, which would be reported as an internal error.
  if (!admitted) return internalError(log_, w, "admit volume", admitted.error());
  if (!admitted->refusal.empty()) return httpserver::WriteError(w, admitted->status, admitted->refusal);
  if (!claim) {
    const base::Error& err = claim.error();
    if (base::Is(err, store::ErrClaimNameTaken)) return httpserver::WriteError(w, 409, "name already in use");
    // The host changed between the admission and the insert (admission does not hold
    // decommissioning or removal back): answered as the admission would answer it now.
    if (base::Is(err, store::ErrNotFound)) return httpserver::WriteError(w, 400, "unknown host_id");
    if (base::Is(err, store::ErrHostNotEnrolled)) {
      return httpserver::WriteError(w, 409, "host is not accepting new volumes");
    }
    return internalError(log_, w, "create volume claim", err);
  }
  audit(tenant, "volume_claim.create",
        {{"claim_id", claim->ID}, {"name", claim->Name}, {"size_gb", std::to_string(claim->SizeGB)}});
  // Comes after the insert, so that whoever is woken for this host finds the claim in the store.
  hub_.Poke(claim->HostID);
  notify();
  // Nothing has reported the new volume yet.
  writeJSON(w, 201, claimToWire(*claim, std::nullopt));
}

// Reads the registry once per distinct host: three claims on one host cost one lookup and are
// judged by the same state.
void API::handleListVolumeClaims(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto claims = st_.ListVolumeClaims(principalFromContext(r));
  if (!claims) return internalError(log_, w, "list volume claims", claims.error());
  std::map<std::string, std::optional<registry::HostState>, std::less<>> states;
  std::vector<types::VolumeClaim> out;
  out.reserve(claims->size());
  for (const store::VolumeClaim& c : *claims) {
    auto it = states.find(c.HostID);
    // A host the registry does not know is kept as nullopt, so it is not looked up again either.
    if (it == states.end()) it = states.emplace(c.HostID, reg_.Get(c.HostID)).first;
    out.push_back(claimToWire(c, presenceOf(c, it->second)));
  }
  writeJSON(w, 200, out);
}

void API::handleGetVolumeClaim(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto claim = ownedClaim(w, r);
  if (!claim) return;
  writeJSON(w, 200, claimToWire(*claim, presenceOf(*claim, reg_.Get(claim->HostID))));
}

void API::handleDeleteVolumeClaim(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto claim = ownedClaim(w, r);
  if (!claim) return;
  // Attachment is judged here by the store and not by the VMID read above, which may have changed
  // since.
  if (auto st = st_.TombstoneVolumeClaim(claim->ID); !st) {
    const base::Error& err = st.error();
    if (const auto* a = err.As<store::ClaimAttachedError>()) {
      return httpserver::WriteError(w, 409, "volume claim is attached to vm " + a->VMID +
                                                "; delete that VM first");
    }
    // The claim can vanish between the ownership read and this call.
    if (base::Is(err, store::ErrNotFound)) return httpserver::WriteError(w, 404, "not found");
    return internalError(log_, w, "delete volume claim", err);
  }
  // The details come from the copy read before the tombstone.
  audit(claim->Tenant, "volume_claim.delete",
        {{"claim_id", claim->ID}, {"name", claim->Name}, {"volume_id", claim->BoundVolumeID}});
  // A claim whose host was removed has an empty HostID, and there is nobody to wake.
  if (!claim->HostID.empty()) hub_.Poke(claim->HostID);
  notify();
  w.WriteHeader(204);
}

}  // namespace tarno::server::api
