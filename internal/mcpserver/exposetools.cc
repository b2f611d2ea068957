// The exposure tools (vm_expose, vm_exposures, vm_unexpose). A port may be published for a
// VM in any state, so only the VM's existence is checked here; the API decides the rest.
#include "internal/mcp/server.h"
#include "internal/mcpserver/internal.h"
#include "internal/mcpserver/records.h"
#include "internal/mcpserver/tools.h"

namespace tarno::mcpserver {

// The caller names the VM, but the API wants its id, so the VM is resolved first. A resolving
// error is returned as it is, while an API error gains the VM's name and port.
base::Result<VMExposeOut> Tools::VMExpose(const mcp::Call& call, const VMExposeIn& in) const {
  auto vm = ResolveVM(call.Ctx(), in.vm);
  if (!vm) return base::Fail(vm.error());
  auto e = api->CreateExposure(call.Ctx(), vm->id, in.guest_port, in.host_port, in.protocol);
  if (!e) return base::Failw(e.error(), "expose vm {} port {}", vm->name, in.guest_port);
  return VMExposeOut{ExposureViewOf(*e)};
}

base::Result<VMExposuresOut> Tools::VMExposures(const mcp::Call& call,
                                                const VMExposuresIn& in) const {
  auto vm = ResolveVM(call.Ctx(), in.vm);
  if (!vm) return base::Fail(vm.error());
  auto list = api->ListExposures(call.Ctx(), vm->id);
  if (!list) return base::Failw(list.error(), "list exposures for vm {}", vm->name);
  VMExposuresOut out;
  for (const auto& e : *list) out.exposures.push_back(ExposureViewOf(e));
  return out;
}

// Deletion needs an exposure id, which the caller does not give, so the VM's exposures are listed
// and matched against the ports and protocol.
base::Result<VMUnexposeOut> Tools::VMUnexpose(const mcp::Call& call,
                                              const VMUnexposeIn& in) const {
  auto vm = ResolveVM(call.Ctx(), in.vm);
  if (!vm) return base::Fail(vm.error());
  auto list = api->ListExposures(call.Ctx(), vm->id);
  if (!list) return base::Failw(list.error(), "list exposures for vm {}", vm->name);
  // Zero or several matches end here with an error, so nothing is deleted unless the request fits
  // exactly one exposure.
  auto e = MatchExposure(*list, vm->name, in.guest_port, in.host_port, in.protocol);
  if (!e) return base::Fail(e.error());
  if (auto st = api->DeleteExposure(call.Ctx(), e->id); !st) {
    return base::Failw(st.error(), "unexpose vm {} port {}", vm->name, in.guest_port);
  }
  // The answer is built from the entry matched before the deletion, since DeleteExposure returns
  // no more than a status.
  return VMUnexposeOut{e->id, e->guest_port, e->host_port, e->protocol};
}

}  // namespace tarno::mcpserver
