// The live state's build: every watching tenant's StateSnapshot from one store read.
#include <bit>

#include "internal/server/api/api.h"
#include "internal/server/api/json.h"
#include "internal/server/store/store.h"
#include "internal/version/version.h"

namespace tarno::server::api {

namespace {

// Whether two states encode to the same bytes: equal values, and host loads equal to the
// bit (0.0 and -0.0 compare equal but are written differently).
bool SameEncoding(const types::StateSnapshot& a, const types::StateSnapshot& b) {
  if (!(a == b)) return false;
  for (size_t i = 0; i < a.hosts.size(); ++i) {
    const auto& ma = a.hosts[i].metrics;
    const auto& mb = b.hosts[i].metrics;
    if (!ma) continue;  // equal: both empty
    for (auto load : {&types::Metrics::load1, &types::Metrics::load5, &types::Metrics::load15}) {
      if (std::bit_cast<uint64_t>((*ma).*load) != std::bit_cast<uint64_t>((*mb).*load)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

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
  uint64_t build = 0;
  {
    std::lock_guard lk(encodedMu_);
    build = ++builds_;
  }
  std::map<std::string, Snapshot> out;
  for (const std::string& tenant : tenants) {
    types::StateSnapshot snap{hostsOf(tenant, *fleet, states, latest),
                              vmsOf(tenant, fleet->VMs, states), server_version, latest};
    {
      // Most tenants are unchanged between two builds: comparing the values costs far
      // less than encoding them.
      std::lock_guard lk(encodedMu_);
      if (auto it = encoded_.find(tenant); it != encoded_.end() && SameEncoding(it->second.state, snap)) {
        it->second.used = build;
        out[tenant] = it->second.bytes;
        continue;
      }
    }
    auto bytes = std::make_shared<const std::string>(types::Marshal(snap));
    out[tenant] = bytes;
    std::lock_guard lk(encodedMu_);
    encoded_[tenant] = EncodedSnapshot{std::move(snap), std::move(bytes), build};
  }
  std::lock_guard lk(encodedMu_);
  std::erase_if(encoded_, [&](const auto& e) { return e.second.used + kEncodedKeepBuilds < builds_; });
  return out;
}

}  // namespace tarno::server::api
