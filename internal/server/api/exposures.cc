// The exposure routes: POST and GET /api/v1/vms/{id}/exposures, DELETE
// /api/v1/exposures/{id}. The store allocates host ports and keeps them unique per host and
// protocol in one transaction; the host's agent binds them and reports their state.
#include <fmt/format.h>

#include "internal/server/api/api.h"
#include "internal/server/api/exposures.h"
#include "internal/server/api/json.h"
#include "internal/server/hub/hub.h"
#include "internal/server/release/feature.h"
#include "internal/server/store/store.h"

namespace tarno::server::api {

// Opens ports of a tenant's VMs on their hosts and shows how each one stands. Create checks
// ownership, body, values and, for UDP, the agent's version, in that order, before the store
// writes anything. Another tenant's VM or exposure gets the same 404 as an unknown one. After a
// successful change, create and delete write an audit row, then poke the host and notify. Answers
// join the stored row with the host's address and last report, so an exposure stays "pending"
// until a report names it.
std::optional<std::pair<std::string, int>> validateExposure(int64_t guest_port, int64_t host_port,
                                                            std::string_view protocol) {
  if (guest_port < 1 || guest_port > 65535) {
    return std::pair<std::string, int>{"guest_port must be between 1 and 65535", 400};
  }
  // 0 passes as the request to allocate; 1023 and -1 are refused, 1024 is the lowest port that can
  // be named. The 64-bit parameters let a value such as 65536 arrive here unwrapped.
  if (host_port != 0 && (host_port < 1024 || host_port > 65535)) {
    return std::pair<std::string, int>{
        fmt::format("host_port must be between 1024 and 65535, or omitted to allocate one from {}-{}",
                    store::MinAllocatedHostPort, store::MaxAllocatedHostPort),
        400};
  }
  if (!protocol.empty() && protocol != "tcp" && protocol != "udp") {
    return std::pair<std::string, int>{R"(protocol must be "tcp" or "udp")", 400};
  }
  return std::nullopt;
}

std::string exposureProtocol(std::string_view protocol) {
  return protocol.empty() ? std::string("tcp") : std::string(protocol);
}

types::Exposure toExposureResponse(const store::Exposure& e, std::string_view host_addr,
                                   const std::optional<std::vector<registry::ExposureStatus>>& states) {
  types::Exposure out;
  out.id = e.ID;
  out.vm_id = e.VMID;
  out.host_id = e.HostID;
  out.guest_port = e.GuestPort;
  out.host_port = e.HostPort;
  out.host_addr = std::string(host_addr);
  out.protocol = e.Protocol;
  out.scope = e.Scope;
  out.created_at = e.CreatedAt;
  out.state = "pending";
  if (states) {
    for (const registry::ExposureStatus& s : *states) {
      // Matched by exposure ID, so entries of the report for other exposures are skipped and the
      // first match ends the search.
      if (s.ID != e.ID) continue;
      out.state = s.State;
      out.reason = s.Reason;
      // Left unset when the host reports no counts, which keeps "not reported" apart from counts
      // of zero.
      if (s.Sessions) {
        out.sessions = types::ExposureSessions{s.Sessions->Active, s.Sessions->Refused, s.Sessions->Dropped};
      }
      break;
    }
  }
  return out;
}

// On nullopt the error response has already been written, so a caller must return without writing
// another.
std::optional<store::VM> API::exposureVM(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto vm = st_.GetVM(r.PathValue("id"));
  if (!vm) {
    if (base::Is(vm.error(), store::ErrNotFound)) {
      httpserver::WriteError(w, 404, "not found");
    } else {
      internalError(log_, w, "get vm", vm.error());
    }
    return std::nullopt;
  }
  // The empty tenant is tested by itself: otherwise a VM without a tenant would match a request
  // whose principal is empty too.
  if (vm->Tenant.empty() || vm->Tenant != principalFromContext(r)) {
    httpserver::WriteError(w, 404, "not found");
    return std::nullopt;
  }
  return std::move(*vm);
}

// Both lookups are best effort. An unknown host leaves the address empty and a missing report
// leaves states at nullopt, and the request still succeeds.
API::HostFacing API::hostFacing(std::string_view host_id) {
  HostFacing out;
  if (auto h = st_.GetHost(host_id)) out.addr = h->UplinkAddr;
  // The last report counts even from a host that went offline since: its listeners were
  // last seen in those states.
  if (auto live = reg_.Get(host_id)) out.states = std::move(live->Exposures);
  return out;
}

void API::handleCreateExposure(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  // Runs before the body is decoded, so a malformed body for an unknown VM gets 404 and not 400.
  auto vm = exposureVM(w, r);
  if (!vm) return;
  types::CreateExposureRequest req;
  if (!decodeJSON(w, r, req)) return;
  if (auto refusal = validateExposure(req.guest_port, req.host_port, req.protocol)) {
    return httpserver::WriteError(w, refusal->second, refusal->first);
  }
  // From here on the protocol is never empty: the floor check, the store and the 409 text all see
  // "tcp" when the request named none.
  const std::string protocol = exposureProtocol(req.protocol);
  // An older agent would bind a UDP exposure as TCP and report it active. A host that is
  // not reporting is not judged: it learns the exposure when it next connects.
  if (protocol == "udp" && refuseBelowFloor(w, vm->HostID, false, release::DatagramExposures)) return;

  auto e = st_.CreateExposure(vm->ID, req.guest_port, req.host_port, protocol);
  if (!e) {
    const base::Error& err = e.error();
    // The VM was found above, yet the store can still refuse it, as it does for a tombstoned VM,
    // which can be looked up but takes no new exposure.
    if (base::Is(err, store::ErrExposureVMNotFound)) return httpserver::WriteError(w, 404, "not found");
    if (base::Is(err, store::ErrHostPortTaken)) {
      return httpserver::WriteError(w, 409, "host port already in use on that host for " + protocol);
    }
    if (base::Is(err, store::ErrNoFreeHostPort)) {
      return httpserver::WriteError(w, 409, "no free host port in the reserved range on that host");
    }
    return internalError(log_, w, "create exposure", err);
  }
  // Uses the stored row, not the request: with host_port 0 in the request, the row carries the
  // port that was allocated.
  audit(vm->Tenant, "exposure.create",
        {{"vm_id", vm->ID},
         {"name", vm->Name},
         {"exposure_id", e->ID},
         {"guest_port", std::to_string(e->GuestPort)},
         {"host_port", std::to_string(e->HostPort)},
         {"protocol", e->Protocol}});
  // Comes after the store write, so a host that wakes up finds the new row.
  hub_.Poke(e->HostID);
  notify();
  const HostFacing facing = hostFacing(e->HostID);
  writeJSON(w, 201, toExposureResponse(*e, facing.addr, facing.states));
}

void API::handleListExposures(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto vm = exposureVM(w, r);
  if (!vm) return;
  auto list = st_.ListExposuresForVM(vm->ID);
  if (!list) return internalError(log_, w, "list exposures", list.error());
  // Looked up once for the whole list, so all rows show the same address and are matched against
  // the same report.
  const HostFacing facing = hostFacing(vm->HostID);
  std::vector<types::Exposure> out;
  out.reserve(list->size());
  for (const store::Exposure& e : *list) out.push_back(toExposureResponse(e, facing.addr, facing.states));
  writeJSON(w, 200, out);
}

void API::handleDeleteExposure(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  // Read before deleting: the tenant check needs the row, and so do the audit entry and the poke
  // once it is gone.
  auto e = st_.GetExposure(r.PathValue("id"));
  if (!e) {
    if (base::Is(e.error(), store::ErrNotFound)) return httpserver::WriteError(w, 404, "not found");
    return internalError(log_, w, "get exposure", e.error());
  }
  if (e->Tenant.empty() || e->Tenant != principalFromContext(r)) {
    return httpserver::WriteError(w, 404, "not found");
  }
  if (auto st = st_.DeleteExposure(e->ID); !st) {
    // Nothing deleted: a concurrent delete won.
    if (base::Is(st.error(), store::ErrNotFound)) return httpserver::WriteError(w, 404, "not found");
    return internalError(log_, w, "delete exposure", st.error());
  }
  audit(e->Tenant, "exposure.delete",
        {{"vm_id", e->VMID},
         {"exposure_id", e->ID},
         {"guest_port", std::to_string(e->GuestPort)},
         {"host_port", std::to_string(e->HostPort)},
         {"protocol", e->Protocol}});
  hub_.Poke(e->HostID);
  notify();
  w.WriteHeader(204);
}

}  // namespace tarno::server::api
