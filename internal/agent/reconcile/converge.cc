// Converge (keep a created VM at its desired power state), quarantine and destruction.
#include "internal/agent/reconcile/engine.h"
#include "internal/agent/reconcile/status.h"
#include "internal/agent/reconcile/worker.h"

namespace tarno::agent::reconcile {

bool Engine::noteAddress(const std::string& vmID, state::Record& rec) {
  bool changed = false;
  // An empty answer never erases a learned address.
  if (std::string ip = prov_.Address(vmID); !ip.empty() && ip != rec.IP) {
    rec.IP = std::move(ip);
    changed = true;
  }
  if (std::string ip = prov_.NetworkAddress(vmID); !ip.empty() && ip != rec.NetworkIP) {
    rec.NetworkIP = std::move(ip);
    changed = true;
  }
  return changed;
}

void Engine::converge(const base::Context& ctx, const std::string& vmID, const pb::VMSpec& desired,
                      state::Record& rec, vmResult& res) {
  note(vmID, rec.Spec);
  const bool running = prov_.Running(vmID);
  const std::string bootID = cfg_.BootID();
  if (noteAddress(vmID, rec)) (void)st_.SaveVM(rec);  // best effort, as every save below

  auto report = [&](std::string_view power, std::string_view phase, std::string_view err) {
    res.vm = newVMStatus(vmID, addrsOf(rec), power, phase, err);
  };
  // Boots the VM from its stored VM definition; false when the pass failed.
  auto boot = [&]() -> bool {
    if (auto st = volumesMaterialized(rec.Spec); !st) {
      failConverge(vmID, st.error(), rec, res);
      return false;
    }
    if (auto st = prov_.Boot(ctx, vmID, rec.Spec); !st) {
      failConverge(vmID, st.error(), rec, res);
      return false;
    }
    noteAddress(vmID, rec);
    return true;
  };
  const bool wantRunning = desired.power_state() == kRunning;

  if (bootID != rec.BootID || (!running && !rec.StopRequested)) {
    // The host rebooted, or the VM crashed or was killed.
    if (wantRunning) {
      if (!boot()) return;
      rec.BootID = bootID;
      rec.StopRequested = false;
      rec.LastError.clear();
      (void)st_.SaveVM(rec);
      report(kRunning, kReady, "");
      return;
    }
    rec.BootID = bootID;
    rec.StopRequested = true;
    (void)st_.SaveVM(rec);
    report(kStopped, kReady, "");
    return;
  }
  if (wantRunning && !running) {  // stopped on request, now desired running
    if (!boot()) return;
    rec.StopRequested = false;
    rec.LastError.clear();
    (void)st_.SaveVM(rec);
    report(kRunning, kReady, "");
    return;
  }
  if (desired.power_state() == kStopped && running) {
    rec.StopRequested = true;
    // The stop request must be on disk before the guest goes down: otherwise the next pass
    // takes the powered-off VM for a crashed one and boots it again.
    if (auto st = st_.SaveVM(rec); !st) {
      report(kRunning, kFailed, st.error().Text());
      return;
    }
    (void)prov_.Shutdown(ctx, vmID);  // does not wait; Destroy stops it for good later
    report(kStopped, kReady, "");
    return;
  }
  report(running ? kRunning : kStopped, kReady, rec.LastError);
}

void Engine::failConverge(const std::string& vmID, const base::Error& err, state::Record& rec,
                          vmResult& res) {
  rec.LastError = err.Text();
  if (std::string reason = prov_.FailureReason(vmID); !reason.empty()) {
    rec.LastError += ": " + reason;
  }
  (void)st_.SaveVM(rec);  // BootID and StopRequested stay: the next pass tries again
  res.vm = newVMStatus(vmID, addrsOf(rec), kStopped, kFailed, rec.LastError);
}

void Engine::reapVM(const base::Context& ctx, const std::string& vmID, state::Record& rec,
                    bool tombstoned, vmResult& res) {
  releaseCompute(vmID);  // capacity is free from the start of the quarantine
  const base::TimePoint now = cfg_.Now();
  if (!rec.QuarantinedAt) {
    rec.QuarantinedAt = now;
    rec.QuarantineTombstoned = tombstoned;
    rec.StopRequested = true;
    if (st_.SaveVM(rec)) (void)prov_.Shutdown(ctx, vmID);  // Destroy stops it for good later
  } else if (tombstoned && !rec.QuarantineTombstoned) {
    // A vanished VM now tombstoned: the shorter grace, from the same start. Never back.
    rec.QuarantineTombstoned = true;
    (void)st_.SaveVM(rec);
  }
  const base::Duration grace = graceFor(rec);
  if (now - *rec.QuarantinedAt < grace) {
    res.quarantined = quarantinedEntry(rec, grace);
    return;
  }
  if (auto st = prov_.Destroy(ctx, vmID); !st) {
    log().Warn("reconcile: destroy failed; trying again on the next pass",
               {{"vm_id", vmID}, {"err", st.error()}});
    return;
  }
  if (auto st = st_.DeleteVM(vmID); !st) {
    log().Warn("reconcile: delete VM directory", {{"vm_id", vmID}, {"err", st.error()}});
  }
}

base::Duration Engine::graceFor(const state::Record& rec) const {
  return rec.QuarantineTombstoned ? cfg_.TombstoneGrace : cfg_.VanishGrace;
}

pb::QuarantinedVM Engine::quarantinedEntry(const state::Record& rec, base::Duration grace) const {
  pb::QuarantinedVM q;
  q.set_vm_id(rec.Spec.VMID);
  q.set_name(rec.Spec.Name);
  q.set_vmspec_json(state::EncodeSpec(rec.Spec));
  base::TimePoint at = rec.QuarantinedAt.value_or(base::TimePoint{}) + grace;
  q.set_destroy_at_unix(std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count());
  return q;
}

}  // namespace tarno::agent::reconcile
