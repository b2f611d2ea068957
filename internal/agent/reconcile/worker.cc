/*
 * Runs each VM's assignments on a thread of its own and gathers their outcomes for the report.
 * deliver puts an assignment in the worker's single pending slot; run takes it out, calls the
 * engine without holding the lock and stores the result, which collect later copies. A pass number
 * ties interim results to the pass that made them. Workers leave by one path: reapAbsent and
 * stopAll move their entries out of the map under the lock, then join stops and waits for them
 * without it.
 */
#include "internal/agent/reconcile/worker.h"

namespace tarno::agent::reconcile {

void worker::run(const std::shared_ptr<worker>& self) {
  worker& w = *self;
  for (;;) {
    assignment a;
    uint64_t passGen = 0;
    {
      std::unique_lock l(w.mu);
      w.cond.wait(l, [&] { return w.pending.has_value() || w.stopped; });
      // Tested before `pending` is taken, so a stop wins over waiting work.
      if (w.stopped) return;
      a = std::move(*w.pending);
      // A moved-from optional still holds a value; without the reset the loop would run again on
      // an emptied assignment.
      w.pending.reset();
      // Set under the same lock that clears `pending`, so idle() never sees a gap between the two
      // and reapAbsent cannot take a worker about to start.
      w.busy = true;
      passGen = ++w.gen;
    }
    // The publisher shares ownership of the worker: the image cache calls it from its own
    // thread, possibly after this pass and even this worker have ended.
    publisher publish = [self, passGen](vmResult r) { self->publish(passGen, std::move(r)); };
    auto [res, counts] = w.eng.reconcileOne(w.eng.root_, w.id, a, publish);
    {
      std::lock_guard l(w.mu);
      // When the pass does not count, the earlier result stays, including one published during
      // this pass.
      if (counts) w.result = std::move(res);
      w.busy = false;
    }
    w.cond.notify_all();
    // Called without the lock and after `busy` is cleared, so the hook may query this worker.
    if (w.eng.cfg_.PassEnded) w.eng.cfg_.PassEnded(w.id);
  }
}

void worker::give(assignment a) {
  {
    std::lock_guard l(mu);
    pending = std::move(a);
  }
  cond.notify_all();
}

void worker::publish(uint64_t passGen, vmResult r) {
  std::lock_guard l(mu);
  // A late call from pass 3 is dropped once pass 3 has ended, and also while pass 4 runs, because
  // `gen` is then 4.
  if (busy && passGen == gen) result = std::move(r);
}

void worker::stop() {
  {
    std::lock_guard l(mu);
    stopped = true;
  }
  cond.notify_all();
}

bool worker::idle() {
  std::lock_guard l(mu);
  return !pending && !busy;
}

vmResult worker::latest() {
  std::lock_guard l(mu);
  return result;
}

manager::~manager() { stopAll(); }

void manager::deliver(const std::string& vmID, assignment a) {
  std::shared_ptr<worker> w;
  {
    std::lock_guard l(mu);
    // Read under the lock that stopAll sets it under, so no worker can be added after the map was
    // emptied.
    if (closed) return;
    auto it = workers.find(vmID);
    if (it == workers.end()) {
      auto nw = std::make_shared<worker>(eng, vmID);
      it = workers.emplace(vmID, entry{nw, std::jthread([nw] { worker::run(nw); })}).first;
    }
    w = it->second.w;
  }
  w->give(std::move(a));
}

void manager::reapAbsent(const std::map<std::string, assignment>& table) {
  std::vector<entry> gone;
  {
    std::lock_guard l(mu);
    for (auto it = workers.begin(); it != workers.end();) {
      if (!table.contains(it->first) && it->second.w->idle()) {
        gone.push_back(std::move(it->second));
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Idle workers end at once; their threads are joined outside the lock so that a Step
  // never waits on a thread while holding it.
  join(std::move(gone));
}

void manager::setTombstoned(std::set<std::string> ids) {
  std::lock_guard l(mu);
  tombstoned = std::move(ids);
}

std::set<std::string> manager::tombstones() {
  std::lock_guard l(mu);
  return tombstoned;
}

void manager::collect(pb::Report& rep) {
  for (const auto& w : snapshot()) {
    vmResult r = w->latest();
    if (r.vm) {
      r.vm->set_ssh_host_pubkey(r.hostPubKey);
      *rep.add_vms() = std::move(*r.vm);
    }
    if (r.quarantined) *rep.add_quarantined() = std::move(*r.quarantined);
  }
}

std::vector<std::shared_ptr<worker>> manager::snapshot() {
  std::lock_guard l(mu);
  std::vector<std::shared_ptr<worker>> out;
  out.reserve(workers.size());
  for (const auto& [id, e] : workers) out.push_back(e.w);
  return out;
}

void manager::stopAll() {
  std::vector<entry> gone;
  {
    std::lock_guard l(mu);
    closed = true;
    for (auto& [id, e] : workers) gone.push_back(std::move(e));
    workers.clear();
  }
  join(std::move(gone));
}

size_t manager::size() {
  std::lock_guard l(mu);
  return workers.size();
}

void manager::join(std::vector<entry> gone) {
  // All are told to stop before the first join, so running passes finish side by side and the wait
  // is that of the longest, not the sum.
  for (auto& e : gone) e.w->stop();
  for (auto& e : gone) {
    if (e.thread.joinable()) e.thread.join();
  }
}

}  // namespace tarno::agent::reconcile
