// GET /api/v1/vms/{id}/console/ws: a VM's serial console for the holder of a stream
// ticket. The checks answer in plain text before any upgrade; ServeConsole does the rest.
#include "internal/server/api/api.h"
#include "internal/server/store/errors.h"
#include "internal/server/store/store.h"

namespace tarno::server::api {

void API::handleConsoleWS(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  // The ticket is spent here, whatever the later checks answer.
  auto tenant = spendTicket(r);
  if (!tenant) return httpserver::WriteError(w, 401, "unauthorized");
  if (!console_) return httpserver::WriteError(w, 503, "console unavailable");
  auto vm = st_.GetVM(r.PathValue("id"));
  if (!vm) {
    // Every failure to read the VM answers as a missing one; only the log tells them apart.
    if (!base::Is(vm.error(), store::ErrNotFound)) {
      log_.Warn("console: vm lookup failed", {{"vm", std::string(r.PathValue("id"))}, {"err", vm.error()}});
    }
    return httpserver::WriteError(w, 404, "not found");
  }
  // A tombstoned VM is refused even while its host still runs it; another tenant's VM
  // answers exactly as an unknown one.
  if (vm->DeletedAt || vm->Tenant.empty() || vm->Tenant != *tenant) {
    return httpserver::WriteError(w, 404, "not found");
  }
  auto ws = w.AcceptWebSocket(r);
  if (!ws) return;  // the WebSocket layer answered the refusal itself
  ServeConsole(r.Ctx(), **ws, *console_, vm->HostID, vm->ID, log_);
}

}  // namespace tarno::server::api
