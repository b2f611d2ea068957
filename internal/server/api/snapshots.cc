// The live state's build: every watching tenant's StateSnapshot from one store read.
#include "internal/server/api/api.h"
#include "internal/server/api/json.h"
#include "internal/server/store/store.h"
#include "internal/version/version.h"

namespace tarno::server::api {

base::Result<std::map<std::string, Snapshot>> API::marshalSnapshots(
    const std::vector<std::string>& tenants) const {
  auto fleet = st_.Snapshot();
  if (!fleet) return base::Fail(base::Error::Wrap("read fleet snapshot", fleet.error()));
  // Every host read once for all tenants, also hosts only VMs still name.
  HostStates states;
  for (const store::Host& h : fleet->Hosts) {
    if (!states.contains(h.ID)) states.emplace(h.ID, reg_.Get(h.ID));
  }
  for (const store::VM& vm : fleet->VMs) {
    if (!states.contains(vm.HostID)) states.emplace(vm.HostID, reg_.Get(vm.HostID));
  }
  const std::string latest = latestVersion();
  const std::string server_version(version::Version());
  std::map<std::string, Snapshot> out;
  for (const std::string& tenant : tenants) {
    types::StateSnapshot snap{hostsOf(tenant, *fleet, states, latest),
                              vmsOf(tenant, fleet->VMs, states), server_version, latest};
    out[tenant] = std::make_shared<const std::string>(types::Marshal(snap));
  }
  return out;
}

}  // namespace tarno::server::api
