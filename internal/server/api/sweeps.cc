// The background sweeps: decommissioned hosts that have drained, and VMs deleted while
// their host stayed away.
#include "internal/server/api/api.h"
#include "internal/server/store/store.h"

namespace tarno::server::api {

void API::StartBackground(const base::Context& ctx) {
  while (!ctx.WaitFor(kSweepInterval)) {
    (void)sweepTick(clock_.Now());
  }
}

bool API::sweepTick(base::TimePoint now) {
  // Both always run; one wake-up covers both.
  const bool removed = sweepDecommissioned();
  const bool reaped = sweepAbandonedVMs(now);
  if (removed || reaped) notify();
  return removed || reaped;
}

bool API::sweepDecommissioned() {
  auto hosts = st_.ListHosts();
  if (!hosts) return false;  // tried again on the next tick; volumeStuck_ stays
  bool changed = false;
  std::map<std::string, int64_t> stuck;
  for (const store::Host& h : *hosts) {
    if (h.Status != store::HostDecommissioning) continue;
    auto st = st_.RemoveHost(h.ID);
    if (st) {
      changed = true;
      continue;
    }
    if (!base::Is(st.error(), store::ErrHostHoldsVolumes)) continue;  // VMs still draining
    int64_t count = 0;
    std::string ids;
    if (auto vols = st_.ListVolumesForHost(h.ID)) {
      count = static_cast<int64_t>(vols->size());
      for (const store::Volume& v : *vols) {
        if (!ids.empty()) ids += ",";
        ids += v.ID;
      }
    }
    stuck[h.ID] = count;
    auto before = volumeStuck_.find(h.ID);
    if (before == volumeStuck_.end() || before->second != count) {
      log_.Warn("decommission is stuck: host still holds volumes",
                {{"host", h.ID},
                 {"volumes", count},
                 {"volume_ids", ids},
                 {"remedy", "delete the volume claims placed on this host"}});
    }
  }
  volumeStuck_ = std::move(stuck);
  return changed;
}

bool API::sweepAbandonedVMs(base::TimePoint now) {
  auto vms = st_.ListVMs();
  if (!vms) return false;  // tried again on the next tick
  bool changed = false;
  for (const store::VM& vm : *vms) {
    if (!vm.DeletedAt || now - *vm.DeletedAt < kAbandonedVMReapGrace) continue;
    auto live = reg_.Get(vm.HostID);
    if (live && live->Online) continue;  // its agent destroys it and reports so
    if (auto st = st_.ForceDeleteVM(vm.ID); !st) {
      log_.Warn("sweep abandoned VM failed", {{"vm", vm.ID}, {"host", vm.HostID}, {"err", st.error()}});
      continue;
    }
    audit(vm.Tenant, "vm.reap",
          {{"reason", "tombstoned VM reaped server-side: host offline past grace"},
           {"vm_id", vm.ID},
           {"host_id", vm.HostID}});
    changed = true;
  }
  return changed;
}

}  // namespace tarno::server::api
