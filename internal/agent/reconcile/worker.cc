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
      if (w.stopped) return;
      a = std::move(*w.pending);
      w.pending.reset();
      w.busy = true;
      passGen = ++w.gen;
    }
    // The publisher shares ownership of the worker: the image cache calls it from its own
    // thread, possibly after this pass and even this worker have ended.
    publisher publish = [self, passGen](vmResult r) { self->publish(passGen, std::move(r)); };
    auto [res, counts] = w.eng.reconcileOne(w.eng.root_, w.id, a, publish);
    {
      std::lock_guard l(w.mu);
      if (counts) w.result = std::move(res);
      w.busy = false;
    }
    w.cond.notify_all();
    if (w.eng.cfg_.PassEnded) w.eng.cfg_.PassEnded(w.id);
  }
}

void worker::hand(assignment a) {
  std::lock_guard l(mu);
  pending = std::move(a);
}

// The loop's wait checks `pending` under `mu`, so a hand before this call is never missed.
void worker::wake() { cond.notify_all(); }

waker::waker() : thread([this](std::stop_token stop) { run(stop); }) {}

waker::~waker() {
  thread.request_stop();
  if (thread.joinable()) thread.join();
}

void waker::add(std::vector<std::shared_ptr<worker>> ws) {
  if (ws.empty()) return;
  {
    std::lock_guard l(mu);
    if (queue.empty()) {
      queue = std::move(ws);
    } else {
      queue.insert(queue.end(), std::make_move_iterator(ws.begin()),
                   std::make_move_iterator(ws.end()));
    }
  }
  cond.notify_one();
}

void waker::run(std::stop_token stop) {
  for (;;) {
    std::vector<std::shared_ptr<worker>> batch;
    {
      std::unique_lock l(mu);
      if (!cond.wait(l, stop, [&] { return !queue.empty(); })) return;
      batch.swap(queue);
    }
    for (const auto& w : batch) {
      if (stop.stop_requested()) return;
      w->wake();
    }
  }
}

void worker::publish(uint64_t passGen, vmResult r) {
  std::lock_guard l(mu);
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

void worker::appendLatest(pb::Report& rep) {
  std::lock_guard l(mu);
  if (result.vm) {
    pb::VMStatus* s = rep.add_vms();
    *s = *result.vm;
    s->set_ssh_host_pubkey(result.hostPubKey);
  }
  if (result.quarantined) *rep.add_quarantined() = *result.quarantined;
}

manager::~manager() { stopAll(); }

void manager::deliver(const std::string& vmID, assignment a) {
  std::lock_guard l(mu);
  if (closed) return;
  auto it = workers.find(vmID);
  if (it == workers.end()) {
    auto nw = std::make_shared<worker>(eng, vmID);
    nw->hand(std::move(a));  // before its thread starts: it takes the assignment at once
    workers.emplace(vmID, entry{nw, std::jthread([nw] { worker::run(nw); })});
    return;
  }
  it->second.w->hand(std::move(a));
  unwoken.push_back(it->second.w);
}

void manager::wakeDelivered() {
  std::vector<std::shared_ptr<worker>> ws;
  {
    std::lock_guard l(mu);
    ws.swap(unwoken);
  }
  wakes.add(std::move(ws));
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
  const std::vector<std::shared_ptr<worker>> ws = snapshot();
  rep.mutable_vms()->Reserve(rep.vms_size() + static_cast<int>(ws.size()));
  // Copied straight into the report, under each worker's lock: no copy in between.
  for (const auto& w : ws) w->appendLatest(rep);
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
    unwoken.clear();
  }
  join(std::move(gone));
}

size_t manager::size() {
  std::lock_guard l(mu);
  return workers.size();
}

void manager::join(std::vector<entry> gone) {
  for (auto& e : gone) e.w->stop();
  for (auto& e : gone) {
    if (e.thread.joinable()) e.thread.join();
  }
}

}  // namespace tarno::agent::reconcile
