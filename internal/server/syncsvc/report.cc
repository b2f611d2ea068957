// Report intake: registry update, write-through of observed values, reaping.
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/pb/pb.h"
#include "internal/server/release/feature.h"
#include "internal/server/syncsvc/syncsvc.h"

namespace tarno::server::syncsvc {

namespace {

// Copies out only what the registry keeps. The network address, guest CIDR, uplink address and
// list of destroyed VMs are not carried over, so ApplyReport reads those from the protobuf itself.
registry::Report ToRegistryReport(const pb::Report& r) {
  registry::Report out;
  out.VMs.reserve(r.vms_size());
  for (const pb::VMStatus& v : r.vms()) {
    out.VMs.push_back(registry::VMStatus{
        .VMID = v.vm_id(),
        .PowerState = v.power_state(),
        .Phase = v.phase(),
        .IP = v.ip(),
        .LastError = v.last_error(),
        .StatusDetail = v.status_detail(),
    });
  }
  out.Quarantined.reserve(r.quarantined_size());
  for (const pb::QuarantinedVM& q : r.quarantined()) {
    out.Quarantined.push_back(registry::QuarantinedVM{
        .VMID = q.vm_id(),
        .Name = q.name(),
        .VMSpecJSON = q.vmspec_json(),
        .DestroyAtUnix = q.destroy_at_unix(),
    });
  }
  out.Exposures.reserve(r.exposures_size());
  for (const pb::ExposureStatus& e : r.exposures()) {
    registry::ExposureStatus s{
        .ID = e.id(), .State = e.state(), .Reason = e.reason(), .Sessions = std::nullopt};
    // An exposure sent without sessions keeps nullopt, so "no counts reported" stays distinct from
    // counts of zero.
    if (e.has_sessions()) {
      s.Sessions = registry::ExposureSessions{
          .Active = e.sessions().active(),
          .Refused = e.sessions().refused(),
          .Dropped = e.sessions().dropped(),
      };
    }
    out.Exposures.push_back(std::move(s));
  }
  out.Volumes.reserve(r.volumes_size());
  for (const pb::VolumeStatus& v : r.volumes()) {
    out.Volumes.push_back(registry::VolumeStatus{
        .VolumeID = v.volume_id(), .Present = v.present(), .SizeGB = v.size_gb()});
  }
  // Protobuf reads an unset submessage as its defaults, so a report without capacity or metrics
  // yields zeros here, not an error.
  out.Capacity = registry::Capacity{
      .VCPUs = r.capacity().vcpus(),
      .MemMB = r.capacity().mem_mb(),
      .DiskGB = r.capacity().disk_gb(),
  };
  const pb::HostMetrics& m = r.metrics();
  out.Metrics = registry::Metrics{
      .UptimeS = m.uptime_s(),
      .MemUsedMB = m.mem_used_mb(),
      .MemAvailableMB = m.mem_available_mb(),
      .Load1 = m.load1(),
      .Load5 = m.load5(),
      .Load15 = m.load15(),
      .DiskUsedGB = m.disk_used_gb(),
      .DiskFreeGB = m.disk_free_gb(),
  };
  out.FenceViolation = r.fence_violation();
  out.LastSeenEpoch = r.last_seen_epoch();
  return out;
}

}  // namespace

// RunSession calls this for one report at a time, after it has checked the credential again. The
// registry comes first, then the store, then reaping. A failed store write is logged and the rest
// of the report is still applied, so one bad VM does not hold up the others.
void Service::ApplyReport(std::string_view host_id, const pb::Report& report) {
  reg_.UpdateReport(host_id, ToRegistryReport(report));
  CertifyReportedHostKeys(host_id, report);

  for (const pb::VMStatus& vm : report.vms()) {
    // An empty address means nothing was reported and leaves the stored one alone.
    if (!vm.network_ip().empty()) {
      auto st = net_ip_track_.WriteThrough(vm.vm_id(), vm.network_ip(), [&] {
        return st_.RecordVMNetworkIP(vm.vm_id(), host_id, vm.network_ip());
      });
      if (!st) {
        log_.Warn("record vm network ip", {{"vm", vm.vm_id()},
                                           {"host", host_id},
                                           {"ip", vm.network_ip()},
                                           {"err", st.error()}});
      }
    }
    if (vm.phase() == "ready" || vm.phase() == "failed") {
      auto st = tracker_.WriteThrough(vm.vm_id(), vm.phase(), vm.last_error(), vm.ip(), [&] {
        return recorder_->RecordVMStatus(vm.vm_id(), host_id, vm.phase(), vm.last_error(),
                                         vm.ip());
      });
      if (!st) {
        log_.Warn("RecordVMStatus rejected",
                  {{"vm", vm.vm_id()}, {"host", host_id}, {"err", st.error()}});
      }
    }
  }

  // This entry and the uplink's are keyed by host, not by VM, and RunSession forgets both when the
  // session ends.
  if (const std::string& cidr = report.guest_cidr(); !cidr.empty()) {
    auto st = net_track_.WriteThrough(host_id, cidr,
                                      [&] { return st_.RecordHostNetwork(host_id, cidr); });
    if (!st) {
      log_.Warn("record host network", {{"host", host_id}, {"cidr", cidr}, {"err", st.error()}});
    }
  }
  if (const std::string& addr = report.host_uplink_addr(); !addr.empty()) {
    auto st = uplink_track_.WriteThrough(host_id, addr,
                                         [&] { return st_.RecordHostUplink(host_id, addr); });
    if (!st) {
      log_.Warn("record host uplink", {{"host", host_id}, {"addr", addr}, {"err", st.error()}});
    }
  }
  if (report.fence_violation()) {
    log_.Error("agent refused snapshot: epoch fence violation — see restore runbook",
               {{"host", host_id}, {"agent_epoch", report.last_seen_epoch()}});
  }

  // This runs for a fenced report too: the destroyed list states what the agent has already done,
  // and the store can still refuse each delete.
  ReapDestroyedVMs(host_id, report);
  // An agent that refused the current desired state is not believed about volumes.
  if (report.fence_violation()) return;
  ReapVolumes(host_id, report);
}

void Service::ReapDestroyedVMs(std::string_view host_id, const pb::Report& report) {
  if (report.destroyed().empty()) return;
  // The system tenant stands in when the host row can't be read, so a reap still leaves an audit
  // entry. One lookup serves the whole list because the tenant is the host's.
  std::string tenant(store::SystemTenant);
  if (auto row = st_.GetHost(host_id)) tenant = row->Tenant;
  bool deleted = false;
  for (const std::string& vm_id : report.destroyed()) {
    // The memories are dropped before the delete is tried, so this also happens for a VM the store
    // then refuses to delete.
    tracker_.Forget(vm_id);
    cert_track_.Forget(vm_id);
    net_ip_track_.Forget(vm_id);
    // The store has the last word: a VM that is not tombstoned is refused and kept. Agents repeat
    // their reports, and an id whose row is already gone must end here as well, or it would be
    // audited again.
    if (auto st = st_.HardDeleteVM(vm_id, host_id); !st) {
      log_.Warn("HardDeleteVM failed", {{"vm", vm_id}, {"host", host_id}, {"err", st.error()}});
      continue;
    }
    // Set before the audit is written, so a failed audit entry doesn't stop the wake-up below.
    deleted = true;
    const nlohmann::json detail = {
        {"host_id", host_id}, {"reason", "destroyed after tombstone grace"}, {"vm_id", vm_id}};
    if (auto st = st_.AppendAudit(tenant, "vm.reap", base::JsonDump(detail)); !st) {
      log_.Warn("audit vm.reap failed", {{"vm", vm_id}, {"host", host_id}, {"err", st.error()}});
    }
  }
  // One wake-up covers the whole list and makes the session push a snapshot without the reaped
  // VMs. Poking when nothing was deleted would answer every repeated report with another snapshot.
  if (deleted) hub_.Poke(host_id);
}

void Service::ReapVolumes(std::string_view host_id, const pb::Report& report) {
  auto live = reg_.Get(host_id);
  // The version checked below comes from the registry, where RunSession put it from the Hello, so
  // a host without an entry can't be judged.
  if (!live) return;
  // An agent that does not know volumes reports none; that silence is not "gone".
  if (!release::Volumes.SupportedBy(live->AgentVersion)) return;
  auto volumes = st_.ListVolumesForHost(host_id);
  if (!volumes) {
    log_.Warn("list host volumes", {{"host", host_id}, {"err", volumes.error()}});
    return;
  }
  // The keys are views into the report, which outlives the map. If an id is listed twice, the last
  // entry counts.
  std::map<std::string_view, bool> present;
  for (const pb::VolumeStatus& v : report.volumes()) present[v.volume_id()] = v.present();
  bool reaped = false;
  for (const store::Volume& v : *volumes) {
    // A volume not marked deleted is kept, whatever the report says or leaves out.
    if (!v.DeletedAt) continue;
    // Missing from the report and reported with present false both count as gone; only an explicit
    // true holds the volume back.
    if (auto it = present.find(v.ID); it != present.end() && it->second) continue;
    std::string tenant(store::SystemTenant);
    // Unlike a VM's, this tenant comes from the volume's own claim and is looked up for each
    // volume.
    if (auto claim = st_.GetVolumeClaimAny(v.ClaimID)) tenant = claim->Tenant;
    if (auto st = st_.HardDeleteVolume(v.ID); !st) {
      log_.Warn("reap volume", {{"volume", v.ID}, {"host", host_id}, {"err", st.error()}});
      continue;
    }
    reaped = true;
    const nlohmann::json detail = {
        {"claim_id", v.ClaimID}, {"host_id", host_id}, {"volume_id", v.ID}};
    if (auto st = st_.AppendAudit(tenant, "volume.reap", base::JsonDump(detail)); !st) {
      log_.Warn("audit volume.reap failed",
                {{"volume", v.ID}, {"host", host_id}, {"err", st.error()}});
    }
  }
  if (reaped) hub_.Poke(host_id);
}

}  // namespace tarno::server::syncsvc
