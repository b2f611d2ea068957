// The reconcile engine as the sync client drives it.
//
// The engine turns each snapshot of desired state into VMs and volumes on this host and into
// one report of what the host holds. The sync client's step loop calls Step with the
// session's latest snapshot when one arrives and on every tick, completes the report with
// the fields that belong to the client and sends it.
//
// Thread-safety: Step is called from one step loop at a time, but from a new loop after
// every reconnect; implementations keep their own shared state consistent.
#pragma once

#include "internal/base/context.h"
#include "internal/pb/pb.h"

namespace tarno::agent::reconcile {

class Engine {
 public:
  virtual ~Engine() = default;

  // Applies `snap` and returns a new report, never absent; it fills vms, destroyed,
  // quarantined, fence_violation, last_seen_epoch and volumes. Quick: slow per-VM work runs
  // elsewhere and shows in later reports. `ctx` is the session's run context.
  virtual pb::Report Step(const base::Context& ctx, const pb::Snapshot& snap) = 0;
};

}  // namespace tarno::agent::reconcile
