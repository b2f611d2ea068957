// The per-VM workers and the worker set (internal to the package).
//
// One worker per VM id runs that VM's passes one after another on a thread of its own;
// passes of different VMs run side by side. A worker folds the assignments that arrive
// while a pass runs into the newest one, and keeps the VM's latest result so that a Step
// reports at once without waiting for any pass.
//
// Locks: the manager's `mu` guards `workers` and `tombstoned`; a worker's `mu` guards its
// pending assignment, busy flag, pass count, stop flag and result. The manager's lock may be
// held while a worker's is taken (reapAbsent only), never the other way round; neither is
// held while a pass runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/reconcile/engine.h"
#include "internal/pb/pb.h"

namespace tarno::agent::reconcile {

// What one step asks of one VM.
struct assignment {
  std::shared_ptr<const pb::VMSpec> desired;  // absent: the VM only has a record
  bool tombstoned = false;
};

// The outcome of a pass, or an interim one published during it.
struct vmResult {
  std::optional<pb::VMStatus> vm;
  std::optional<pb::QuarantinedVM> quarantined;
  std::string hostPubKey;  // the VM's SSH host public key line as recorded
};

class worker {
 public:
  worker(Engine& eng, std::string id) : id(std::move(id)), eng(eng) {}

  // The thread's loop: waits for an assignment, runs one pass, keeps its result; ends once
  // stopped. `self` keeps the worker alive for the loop's time.
  static void run(const std::shared_ptr<worker>& self);
  // Sets the pending assignment, replacing one no pass has taken yet, and wakes the loop.
  void give(assignment a);
  // Keeps `r` as the latest result only while pass `passGen` is the one running.
  void publish(uint64_t passGen, vmResult r);
  void stop();
  // No pass running and none pending.
  bool idle();
  // A copy of the latest result.
  vmResult latest();

  const std::string id;

 private:
  Engine& eng;
  std::mutex mu;
  std::condition_variable cond;
  std::optional<assignment> pending;  // guarded by mu
  bool busy = false;                  // guarded by mu
  uint64_t gen = 0;                   // passes started; guarded by mu
  bool stopped = false;               // guarded by mu
  vmResult result;                    // guarded by mu
};

class manager {
 public:
  explicit manager(Engine& eng) : eng(eng) {}
  // stopAll.
  ~manager();

  // Hands the assignment to the VM's worker, making and starting one when there is none.
  // Nothing once stopAll has run.
  void deliver(const std::string& vmID, assignment a);
  // Stops and forgets the idle workers whose VM is not in `table`.
  void reapAbsent(const std::map<std::string, assignment>& table);
  void setTombstoned(std::set<std::string> ids);
  std::set<std::string> tombstones();
  // Appends a copy of every worker's latest result to `rep`.
  void collect(pb::Report& rep);
  // The current workers.
  std::vector<std::shared_ptr<worker>> snapshot();
  // Stops every worker and joins its thread; a pending assignment is dropped.
  void stopAll();
  size_t size();

 private:
  struct entry {
    std::shared_ptr<worker> w;
    std::jthread thread;
  };
  // Stops the entries' workers and joins their threads; called without `mu`.
  static void join(std::vector<entry> gone);

  Engine& eng;
  std::mutex mu;
  std::map<std::string, entry> workers;  // guarded by mu
  std::set<std::string> tombstoned;      // guarded by mu
  bool closed = false;                   // stopAll has run; guarded by mu
};

}  // namespace tarno::agent::reconcile
