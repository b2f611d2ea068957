// The frame of one VM pass: its time bound, the record, and the choice between create,
// converge and reap.
#include "internal/agent/reconcile/engine.h"
#include "internal/agent/reconcile/worker.h"

namespace tarno::agent::reconcile {

std::pair<vmResult, bool> Engine::reconcileOne(const base::Context& parent, const std::string& vmID,
                                               const assignment& a, const publisher& publish) {
  base::Context ctx = cfg_.VMTimeout.count() > 0 ? parent.WithTimeout(cfg_.VMTimeout) : parent;
  struct EndPass {
    base::Context ctx;
    bool own;
    ~EndPass() {
      if (own) ctx.Cancel();
    }
  } end{ctx, cfg_.VMTimeout.count() > 0};

  vmResult res;
  auto got = st_.Get(vmID);
  if (!got) {
    log().Warn("reconcile: skipping pass, VM record unreadable",
               {{"vm_id", vmID}, {"err", got.error()}});
    return {std::move(res), false};
  }
  std::optional<state::Record> rec = std::move(*got);
  if (rec) res.hostPubKey = rec->HostPubKey;

  if (!a.desired || a.tombstoned) {
    if (rec) reapVM(ctx, vmID, *rec, a.tombstoned, res);
    return {std::move(res), true};
  }
  if (rec && rec->QuarantinedAt) {
    // Desired again (restored, or back in the snapshots): out of quarantine first.
    rec->QuarantinedAt.reset();
    rec->QuarantineTombstoned = false;
    (void)st_.SaveVM(*rec);  // best effort: the pass goes on with the cleared marks
  }
  reconcileVM(ctx, vmID, *a.desired, std::move(rec), res, publish);
  return {std::move(res), true};
}

void Engine::reconcileVM(const base::Context& ctx, const std::string& vmID,
                         const pb::VMSpec& desired, std::optional<state::Record> rec, vmResult& res,
                         const publisher& publish) {
  if (rec && !rec->BootID.empty()) {
    converge(ctx, vmID, desired, *rec, res);
    return;
  }
  const bool found = rec.has_value();
  create(ctx, vmID, desired, found ? std::move(*rec) : state::Record{}, found, res, publish);
}

}  // namespace tarno::agent::reconcile
