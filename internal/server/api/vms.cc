// The VM routes: GET and POST /api/v1/vms, PATCH and DELETE /api/v1/vms/{id},
// POST /api/v1/vms/{id}/restore; admission of a new VM.
#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/cloudinit/cloudinit.h"
#include "internal/names/names.h"
#include "internal/server/api/admission.h"
#include "internal/server/api/api.h"
#include "internal/server/api/json.h"
#include "internal/server/hub/hub.h"
#include "internal/server/release/feature.h"
#include "internal/server/store/store.h"
#include "internal/transport/framing.h"

namespace tarno::server::api {

namespace {

// The user CAs frozen into a VM at its creation as the API shows them.
std::optional<std::vector<types::TrustedCA>> TrustedCAsOf(const store::VM& vm) {
  // No stored set becomes null in the JSON, while a stored but empty set stays an empty list.
  if (!vm.TrustedCAs) return std::nullopt;
  std::vector<types::TrustedCA> out;
  out.reserve(vm.TrustedCAs->size());
  for (const store::TrustedCA& ca : *vm.TrustedCAs) out.push_back({ca.Label, ca.Fingerprint});
  return out;
}

// Audit details are string to string, so a list has to be flattened: "a" and "b" give "a,b", and
// no IDs give an empty string.
std::string JoinIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ",";
    out += id;
  }
  return out;
}

// The 409 text of a tenant that has registered no SSH user CA yet.
std::string noUserCARefusal(std::string_view tenant, const std::string& upload_url) {
  return "tenant " + std::string(tenant) +
         " has no registered SSH user CA: a guest trusts the CA set baked into it at "
         "create, so a VM created now would trust no certificate at all and nothing could ever "
         "reach it — registering a CA afterwards does not reach a guest that already exists. "
         "Register one first — the console's Settings page, `tarno ca upload <ca.pub>`, the MCP "
         "tool ca_upload, or POST " +
         upload_url + " — then create the VM.";
}

}  // namespace

// Fills the answer in three layers: the stored row, then what the host reports about this VM, then
// the lifecycle, which is derived from the fields already set. Keep that order, since the last
// step reads out.phase, out.actual_power and the rest.
types::VM API::toVMResponse(const store::VM& vm,
                            const std::optional<registry::HostState>& live) const {
  types::VM out;
  out.id = vm.ID;
  out.host_id = vm.HostID;
  out.name = vm.Name;
  out.image_url = vm.ImageURL;
  out.vcpus = vm.VCPUs;
  out.mem_mb = vm.MemMB;
  out.disk_gb = vm.DiskGB;
  out.power_state = vm.PowerState;
  out.status = vm.Status;
  out.last_error = vm.LastError;
  out.assigned_ip = vm.AssignedIP;
  out.network = vm.Network;
  out.network_ip = vm.NetworkIP;
  out.created_at = vm.CreatedAt;
  out.deleted = vm.DeletedAt.has_value();
  // A host that is offline may still have a last report. It is ignored here, so old power and
  // phase values are not shown as current; those fields then stay at their defaults.
  const bool online = live && live->Online;
  if (online) {
    for (const registry::VMStatus& s : live->VMs) {
      if (s.VMID != vm.ID) continue;
      out.actual_power = s.PowerState;
      out.phase = s.Phase;
      out.status_detail = s.StatusDetail;
      break;
    }
    // Quarantined VMs are a list of their own, searched whether or not the VM was found above.
    // Without an entry destroy_at stays 0.
    for (const registry::QuarantinedVM& q : live->Quarantined) {
      if (q.VMID != vm.ID) continue;
      out.destroy_at = q.DestroyAtUnix;
      break;
    }
  }
  // Example: a deleted VM on an offline host is "deleting", while one that is not deleted is
  // "unreachable" there, whatever its stored status says.
  out.lifecycle = std::string(types::deriveLifecycle({.deleted = out.deleted,
                                                      .host_online = online,
                                                      .phase = out.phase,
                                                      .status = out.status,
                                                      .actual_power = out.actual_power,
                                                      .power_state = out.power_state}));
  // Type or fingerprint is enough to show a key; a comment by itself is not, and leaves
  // injected_key null.
  if (!vm.InjectedKeyType.empty() || !vm.InjectedKeyFP.empty()) {
    out.injected_key = types::InjectedKey{vm.InjectedKeyType, vm.InjectedKeyFP, vm.InjectedKeyComment};
  }
  out.trusted_cas = TrustedCAsOf(vm);
  return out;
}

void API::handleListVMs(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  // Reads the VMs of every tenant; vmsOf picks out the caller's.
  auto vms = st_.ListVMs();
  if (!vms) return internalError(log_, w, "list vms", vms.error());
  HostStates states;
  writeJSON(w, 200, vmsOf(principalFromContext(r), *vms, states));
}

// Keeps the tenant's VMs in the order given. The caller owns states, so it can be carried over to
// further calls within the same request.
std::vector<types::VM> API::vmsOf(std::string_view tenant, const std::vector<store::VM>& vms,
                                  HostStates& states) const {
  std::vector<types::VM> out;
  for (const store::VM& vm : vms) {
    // A row without a tenant belongs to nobody, and the first test keeps it hidden even if the
    // tenant passed in is empty too.
    if (vm.Tenant.empty() || vm.Tenant != tenant) continue;
    auto it = states.find(vm.HostID);
    // One registry lookup per host: three VMs on one host cost one Get and are judged by the same
    // snapshot. An empty result is remembered as well.
    if (it == states.end()) it = states.emplace(vm.HostID, reg_.Get(vm.HostID)).first;
    out.push_back(toVMResponse(vm, it->second));
  }
  return out;
}

// Goes from cheap to costly: the body, ownership of the host, defaults, validation, then the CAs,
// the host's features, claims and network. The row is written at the very end by admitAndCreateVM,
// so a refusal before that leaves no VM behind.
void API::handleCreateVM(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  types::createVMBody req;
  if (!decodeJSON(w, r, req)) return;
  // Sending the field at all is refused, with false as much as with true.
  if (req.persistent.has_value()) {
    return httpserver::WriteError(w, 400, "every VM is persistent now; drop the persistent field");
  }
  if (req.host_id.empty()) return httpserver::WriteError(w, 400, "host_id required");
  const std::string tenant = principalFromContext(r);
  auto host = st_.GetHost(req.host_id);
  if (!host) {
    if (base::Is(host.error(), store::ErrNotFound)) {
      return httpserver::WriteError(w, 400, "unknown host_id");
    }
    return internalError(log_, w, "get host", host.error());
  }
  // Another tenant's host gets the same answer as one that does not exist, so the reply does not
  // reveal which host IDs are in use.
  if (host->Tenant.empty() || host->Tenant != tenant) {
    return httpserver::WriteError(w, 400, "unknown host_id");
  }

  // Defaults.
  if (req.name.empty()) req.name = "sandbox-" + random_hex_(3);
  // The two emptiness tests differ exactly when one of the pair is given without the other.
  if (req.image_url.empty() != req.image_sha256.empty()) {
    return httpserver::WriteError(w, 400, "image_url and image_sha256 must be provided together");
  }
  if (req.image_url.empty()) {
    // The default follows the architecture of the chosen host, since the guest has to run on it.
    // URL and hash are taken together from the same entry.
    auto img = cfg_.DefaultImages.find(host->Arch);
    if (img == cfg_.DefaultImages.end()) {
      return httpserver::WriteError(
          w, 400,
          fmt::format("no default image configured for {} hosts; pass image_url and "
                      "image_sha256, or add default_images[{}] to the server config",
                      host->Arch, base::QuoteWhole(host->Arch)));
    }
    req.image_url = img->second.URL;
    req.image_sha256 = img->second.SHA256;
  }
  // Zero means "not given". A negative number is left alone here and refused by the range check
  // below.
  if (req.vcpus == 0) req.vcpus = types::DefaultVCPUs;
  if (req.mem_mb == 0) req.mem_mb = types::DefaultMemMB;
  if (req.disk_gb == 0) req.disk_gb = types::DefaultDiskGB;
  if (req.power_state.empty()) req.power_state = "running";

  // Validation.
  if (!names::IsRFC1123Label(req.name)) return httpserver::WriteError(w, 400, "invalid name");
  // An authorized_keys entry is one line, so a line break inside the value could add a second
  // entry.
  if (req.ssh_authorized_key.find_first_of("\r\n") != std::string::npos) {
    return httpserver::WriteError(w, 400, "ssh_authorized_key must be single-line");
  }
  // Runs after the defaults, so the hash of a configured default image has to pass it too.
  if (!names::IsSHA256Hex(req.image_sha256)) {
    return httpserver::WriteError(w, 400, "invalid image_sha256");
  }
  if (req.vcpus < 1 || req.mem_mb < 1 || req.disk_gb < 1) {
    return httpserver::WriteError(w, 400, "vcpus, mem_mb and disk_gb must each be >= 1");
  }
  // An empty network means none was asked for; the host's networks are then not looked at.
  if (!req.network.empty() && !names::IsNetworkName(req.network)) {
    return httpserver::WriteError(w, 400, "invalid network");
  }

  // This same list is frozen into the row further down, so the set found to be non-empty here is
  // the one the VM gets.
  auto cas = st_.ListTenantUserCAs(tenant);
  if (!cas) return internalError(log_, w, "list tenant user cas", cas.error());
  if (cas->empty()) {
    return httpserver::WriteError(
        w, 409, noUserCARefusal(tenant, URL("/api/v1/tenants/" + tenant + "/user-cas")));
  }

  auto live = reg_.Get(host->ID);
  const bool reporting = live && live->Online;
  // The helper is given the writer and answers the request itself when it returns true, so nothing
  // more may be written here.
  if (refuseBelowFloor(w, host->ID, false, release::CertifiedHostKeys)) return;

  // Two ways to fail: an error is the server's problem and goes to internalError, while a refusal
  // carries its own status and text for the client.
  auto claims = resolveClaims(tenant, host->ID, req.volume_claims);
  if (!claims) return internalError(log_, w, "resolve volume claims", claims.error());
  if (!claims->refusal.empty()) return httpserver::WriteError(w, claims->status, claims->refusal);
  // Asked just for VMs that use claims, so a VM without volumes can still go to a host that lacks
  // the feature.
  if (!claims->ids.empty() && refuseBelowFloor(w, host->ID, true, release::Volumes)) return;

  if (!req.network.empty()) {
    // The list may come from a host that is now offline. It is still passed to the refusal text,
    // but a network counts as served just while the host is reporting.
    const std::vector<std::string> advertised = live ? live->HostNetworks : std::vector<std::string>{};
    const bool served = reporting && std::find(advertised.begin(), advertised.end(),
                                               req.network) != advertised.end();
    if (!served) {
      return httpserver::WriteError(
          w, 409, noNetworkRefusal(host->Name, host->ID, req.network, host->OS, reporting, advertised));
    }
  }

  // Has to come before the merge, which clears the key field. Described afterwards, a merged key
  // would be recorded on the VM as no key at all.
  const types::InjectedKey key = describeKey(req.ssh_authorized_key);
  // Merges when both are given. A key without cloud_init stays in its own field, and cloud_init
  // without a key is passed on unchanged.
  if (!req.cloud_init.empty() && !req.ssh_authorized_key.empty()) {
    auto merged = cloudinit::AddSSHKey(req.cloud_init, req.ssh_authorized_key);
    if (!merged) {
      return httpserver::WriteError(
          w, 400, "cannot add ssh_authorized_key to cloud_init: " + merged.error().Text());
    }
    // From here the key reaches the guest only through its user data.
    req.cloud_init = std::move(*merged);
    req.ssh_authorized_key.clear();
  }
  // Measured after the merge, so the added key counts towards the limit. In the message, a cleared
  // key field together with a known key type means that the merge took place, which explains to
  // the client why the size exceeds what was sent.
  if (req.cloud_init.size() > kMaxCloudInitBytes) {
    return httpserver::WriteError(
        w, 400,
        fmt::format("cloud_init is {} bytes{}, more than the {} bytes a VM may carry; shorten it",
                    req.cloud_init.size(), req.ssh_authorized_key.empty() && !key.type.empty()
                                               ? " with the ssh key added"
                                               : "",
                    kMaxCloudInitBytes));
  }

  store::VM vm;
  vm.ID = random_hex_(16);
  vm.HostID = host->ID;
  vm.Name = req.name;
  vm.ImageURL = req.image_url;
  vm.ImageSHA256 = req.image_sha256;
  vm.CloudInit = req.cloud_init;
  vm.SSHAuthorizedKey = req.ssh_authorized_key;
  vm.VCPUs = req.vcpus;
  vm.MemMB = req.mem_mb;
  vm.DiskGB = req.disk_gb;
  vm.PowerState = req.power_state;
  vm.Network = req.network;
  // The description is stored apart from the key, so toVMResponse can show it even when the key
  // itself now sits inside cloud_init.
  vm.InjectedKeyType = key.type;
  vm.InjectedKeyFP = key.fingerprint;
  vm.InjectedKeyComment = key.comment;
  // A copy made at creation: a CA registered later does not alter this VM's set.
  vm.TrustedCAs = store::FreezeCAs(*cas);
  vm.VolumeClaimIDs = claims->ids;

  // Three outcomes: a refusal with its text, an error, or an empty Admission, which means the VM
  // was created.
  auto admitted = admitAndCreateVM(host->Name, vm);
  if (admitted && !admitted->refusal.empty()) {
    return httpserver::WriteError(w, 409, admitted->refusal);
  }
  // The checks above ran outside the admission lock, so a host, name or claim may have changed
  // since. The store's own errors are therefore turned into client answers here, and whatever is
  // not recognized goes to internalError.
  if (!admitted) {
    const base::Error& err = admitted.error();
    if (base::Is(err, store::ErrNameTaken)) return httpserver::WriteError(w, 409, "name already in use");
    if (base::Is(err, store::ErrHostNotFound)) return httpserver::WriteError(w, 400, "unknown host_id");
    if (base::Is(err, store::ErrHostNotEnrolled)) {
      return httpserver::WriteError(w, 409, "host is not accepting new VMs");
    }
    if (base::Is(err, store::ErrClaimNotFound)) return httpserver::WriteError(w, 404, "unknown volume claim");
    if (base::Is(err, store::ErrClaimUnbound)) {
      return httpserver::WriteError(w, 409, "volume claim has no backing volume");
    }
    // These two error types carry IDs, so the reply can name the VM or host that stands in the
    // way.
    if (const auto* a = err.As<store::ClaimAttachedError>()) {
      return httpserver::WriteError(w, 409, "volume claim " + a->ClaimID + " is attached to vm " + a->VMID);
    }
    if (const auto* p = err.As<store::ClaimPinnedError>()) {
      return httpserver::WriteError(w, 409, "volume claim " + p->ClaimID + " is bound to host " + p->HostID +
                                                "; its data lives there, so a VM using it must be placed there");
    }
    return internalError(log_, w, "create vm", err);
  }

  // Signalled after the commit is on disk, so a creation that failed sends no one looking for its
  // VM.
  hub_.Poke(vm.HostID);
  notify();
  writeJSON(w, 201, types::CreateVMResponse{vm.ID, vm.Name});
}

// Checks for room and inserts the row as one step under volumeMu_. If a host has room for one more
// VM and two requests arrive together, the second counts the first one's row and is refused; with
// the check outside the lock both could pass.
base::Result<API::Admission> API::admitAndCreateVM(std::string_view host_name, const store::VM& vm) {
  // The commit reaches the disk after volumeMu_ is released: the next admission already
  // sees the new row, and creations do not queue behind one another's disk flush.
  store::PendingSync durable;
  {
    std::lock_guard lk(volumeMu_);
    // Read again rather than passed in, because the handler's snapshot dates from before the wait
    // for the lock.
    auto live = reg_.Get(vm.HostID);
    // With no current report there is no capacity to compare with, so an offline host is held to
    // the message size check alone.
    if (live && live->Online) {
      auto held = st_.CommittedOnHost(vm.HostID);
      if (!held) return base::Fail(held.error());
      std::string refusal = overCapacityRefusal(host_name, vm.HostID, "VM",
                                                {vm.VCPUs, vm.MemMB, vm.DiskGB}, *held, *live);
      if (!refusal.empty()) return Admission{std::move(refusal)};
    }
    // The host's whole desired state travels as one message; past the link's frame limit
    // its agent would be cut off and never learn of any change again.
    auto bound = st_.DesiredStateBytesBound(vm.HostID);
    if (!bound) return base::Fail(bound.error());
    const int64_t would_be = *bound + store::SpecBytesBound(vm);
    // A total equal to the limit still passes; one byte more is refused. Both parts are upper
    // bounds, so the real message may be smaller than the figure in the text.
    if (would_be > static_cast<int64_t>(transport::DefaultMaxFrame)) {
      return Admission{fmt::format(
          "host {} ({}) cannot take this VM: its desired state would grow to about {} bytes, "
          "past the {} bytes that one message to its agent may carry. Shorten cloud_init, "
          "delete VMs on that host, or create it on another host.",
          host_name, vm.HostID, would_be, transport::DefaultMaxFrame)};
    }
    // The VM and its audit row in one commit: no create without its record after a crash.
    const store::AuditNote note = auditNote(
        "vm.create", {{"vm_id", vm.ID}, {"name", vm.Name}, {"host_id", vm.HostID},
                      {"volume_claims", JoinIDs(vm.VolumeClaimIDs)}});
    // Hands the pending disk flush over in durable instead of waiting for it while the lock is
    // held.
    if (auto st = st_.CreateVM(vm, &note, &durable); !st) return base::Fail(st.error());
  }
  // A failed flush is returned as an error, so the client is not told 201 for a VM that may not
  // survive a restart.
  if (auto st = durable.Wait(); !st) return base::Fail(st.error());
  return Admission{};
}

// The path shared by power, delete and restore: load the VM, check its tenant, run the mutation,
// then audit, signal and answer 204. The caller chooses the status and text for "not found", and
// they serve for a missing VM, another tenant's VM and a mutation that finds nothing to change.
void API::mutateVM(
    httpserver::ResponseWriter& w, const httpserver::Request& r,
    const std::function<base::Status(std::string_view id)>& mutation, int not_found_status,
    std::string_view not_found_text, std::string_view action,
    const std::function<std::map<std::string, std::string>(const store::VM&)>& detail) {
  const std::string id(r.PathValue("id"));
  auto vm = st_.GetVM(id);
  if (!vm) {
    if (base::Is(vm.error(), store::ErrNotFound)) {
      return httpserver::WriteError(w, not_found_status, not_found_text);
    }
    return internalError(log_, w, action, vm.error());
  }
  // Same answer as for a missing ID, so a tenant cannot tell that someone else's VM exists.
  if (vm->Tenant.empty() || vm->Tenant != principalFromContext(r)) {
    return httpserver::WriteError(w, not_found_status, not_found_text);
  }
  // The VM can disappear between the read and the mutation, so ErrNotFound is handled a second
  // time.
  if (auto st = mutation(id); !st) {
    if (base::Is(st.error(), store::ErrNotFound)) {
      return httpserver::WriteError(w, not_found_status, not_found_text);
    }
    // Restoring a VM whose name a newer VM took meanwhile.
    if (base::Is(st.error(), store::ErrNameTaken)) {
      return httpserver::WriteError(w, 409, "name already in use");
    }
    return internalError(log_, w, action, st.error());
  }
  // Reached after a successful mutation alone. The detail is built from the copy read beforehand,
  // so a new value has to come from the request, as handlePatchVM does for power.
  audit(vm->Tenant, action, detail(*vm));
  hub_.Poke(vm->HostID);
  notify();
  w.WriteHeader(204);
}

void API::handlePatchVM(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  types::PatchVMRequest req;
  if (!decodeJSON(w, r, req)) return;
  // Exactly these two values are taken. A body without power_state leaves it empty and gets 400,
  // not a silent no-op.
  if (req.power_state != "running" && req.power_state != "stopped") {
    return httpserver::WriteError(w, 400, "power_state must be running or stopped");
  }
  // The lambdas hold req by reference, which works because mutateVM calls them before it returns.
  mutateVM(
      w, r, [&](std::string_view id) { return st_.SetVMPower(id, req.power_state); }, 404,
      "not found", "vm.power", [&](const store::VM& vm) {
        return std::map<std::string, std::string>{
            {"vm_id", vm.ID}, {"name", vm.Name}, {"power", req.power_state}};
      });
}

// Marks the VM and keeps its row, so that a restore can still find it. Until then toVMResponse
// shows it as deleted with lifecycle "deleting".
void API::handleDeleteVM(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  mutateVM(
      w, r, [&](std::string_view id) { return st_.TombstoneVM(id); }, 404, "not found",
      "vm.delete", [](const store::VM& vm) {
        return std::map<std::string, std::string>{{"vm_id", vm.ID}, {"name", vm.Name}};
      });
}

// Uses 409 where the other routes use 404: an unknown ID, another tenant's VM and one that cannot
// be restored get the same text. If a newer VM holds the name by now, the reply is "name already
// in use" instead.
void API::handleRestoreVM(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  mutateVM(
      w, r, [&](std::string_view id) { return st_.RestoreVM(id); }, 409,
      "vm not restorable (already destroyed or not deleted)", "vm.restore",
      [](const store::VM& vm) {
        return std::map<std::string, std::string>{{"vm_id", vm.ID}, {"name", vm.Name}};
      });
}

}  // namespace tarno::server::api
