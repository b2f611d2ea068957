// Step: the epoch fence, the version floor, the volume pass, dispatch and the report.
#include "internal/agent/reconcile/engine.h"

#include <fmt/format.h>

#include "internal/agent/reconcile/slots.h"
#include "internal/agent/reconcile/status.h"
#include "internal/agent/reconcile/worker.h"
#include "internal/version/version.h"

namespace tarno::agent::reconcile {

Engine::Engine(Config cfg)
    : cfg_(std::move(cfg)),
      st_(*cfg_.St),
      prov_(*cfg_.Prov),
      mgr_(std::make_unique<manager>(*this)) {
  if (cfg_.MaxConcurrentCreates > 0) {
    createSlots_ = std::make_unique<fifoSemaphore>(cfg_.MaxConcurrentCreates);
  }
}

Engine::~Engine() { Shutdown(); }

void Engine::Shutdown() {
  root_.Cancel();
  mgr_->stopAll();
}

pb::Report Engine::Step(const base::Context&, const pb::Snapshot& snap) {
  std::lock_guard step(step_mu_);
  uint64_t stored = st_.Epoch();
  if (snap.epoch() < stored) return fenceReport(stored);
  // An epoch that cannot be stored only lets an older snapshot through later.
  (void)st_.SaveEpoch(snap.epoch());
  if (!snap.min_agent_version().empty() &&
      version::Less(cfg_.AgentVersion, snap.min_agent_version())) {
    return refuseSnapshot(snap);
  }
  // Volumes first: a VM booted by this step's passes finds its volume files.
  std::vector<pb::VolumeStatus> volumes = reconcileVolumes(snap);
  Records records = st_.LoadVMs();
  dispatch(snap, records);
  return aggregate(snap, std::move(volumes), records);
}

void Engine::dispatch(const pb::Snapshot& snap, const Records& records) {
  std::map<std::string, assignment> table;
  for (const pb::VMSpec& vm : snap.vms()) {
    table[vm.vm_id()] = assignment{std::make_shared<const pb::VMSpec>(vm), vm.tombstoned()};
  }
  if (records) {
    for (const auto& [id, rec] : *records) {
      if (!table.contains(id)) table.emplace(id, assignment{nullptr, false});  // vanished
    }
  }
  // Taken from the table, so that of two entries with one id the reconciled one counts.
  std::set<std::string> tombstoned;
  for (const auto& [id, a] : table) {
    if (a.tombstoned) tombstoned.insert(id);
  }
  mgr_->setTombstoned(std::move(tombstoned));
  for (const auto& [id, a] : table) mgr_->deliver(id, a);
  // Without a listing no worker is known to be absent: each keeps its VM's result.
  if (records) mgr_->reapAbsent(table);
}

pb::Report Engine::aggregate(const pb::Snapshot& snap, std::vector<pb::VolumeStatus> volumes,
                             const Records& records) {
  pb::Report rep;
  rep.set_last_seen_epoch(snap.epoch());
  for (auto& v : volumes) *rep.add_volumes() = std::move(v);
  mgr_->collect(rep);
  // A tombstoned VM is acknowledged only when its record is known to be gone: a failed
  // listing proves nothing, and a damaged record, which the listing passes over, still has
  // its files and maybe its hypervisor on the host.
  if (records) {
    for (const std::string& id : mgr_->tombstones()) {
      if (!records->contains(id) && recordGone(id)) rep.add_destroyed(id);
    }
  }
  return rep;
}

bool Engine::recordGone(const std::string& vmID) const {
  auto got = st_.Get(vmID);
  // An id that is not one of ours can have no directory here.
  if (!got) return base::Is(got.error(), state::ErrInvalidID);
  return !got->has_value();
}

pb::Report Engine::fenceReport(uint64_t stored) {
  pb::Report rep;
  for (auto& v : reportVolumes({})) *rep.add_volumes() = std::move(v);
  rep.set_fence_violation(true);
  rep.set_last_seen_epoch(stored);
  auto records = st_.LoadVMs();
  if (!records) return rep;
  for (const auto& [id, rec] : *records) {
    if (rec.QuarantinedAt) {
      *rep.add_quarantined() = quarantinedEntry(rec, graceFor(rec));
      continue;
    }
    pb::VMStatus s = newVMStatus(id, addrsOf(rec), prov_.Running(id) ? kRunning : kStopped,
                                 rec.LastError.empty() ? kReady : kFailed, rec.LastError);
    s.set_ssh_host_pubkey(rec.HostPubKey);
    *rep.add_vms() = std::move(s);
  }
  return rep;
}

pb::Report Engine::refuseSnapshot(const pb::Snapshot& snap) const {
  pb::Report rep;
  rep.set_last_seen_epoch(snap.epoch());
  std::string reason = fmt::format("agent {} is below this snapshot's floor {}; upgrade the agent",
                                   cfg_.AgentVersion, snap.min_agent_version());
  for (const pb::VMSpec& vm : snap.vms()) {
    if (vm.tombstoned()) continue;
    *rep.add_vms() = newVMStatus(vm.vm_id(), {}, "", kFailed, reason);
  }
  return rep;
}

std::map<std::string, state::VMSpec> Engine::Committed() const {
  std::lock_guard l(mu_);
  return committed_;
}

size_t Engine::Workers() const { return mgr_->size(); }

pb::Report Engine::Results() const {
  pb::Report rep;
  mgr_->collect(rep);
  return rep;
}

base::Logger& Engine::log() const { return cfg_.Logger != nullptr ? *cfg_.Logger : base::Log(); }

}  // namespace tarno::agent::reconcile
