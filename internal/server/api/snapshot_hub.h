// The snapshot hub: each watching tenant's live state, rebuilt when the notifier signals a
// change and once per tick, and handed to that tenant's event streams only when its bytes
// changed.
//
// A subscriber holds one slot, not a queue: a new snapshot replaces one the stream has not
// taken yet, so a stream that falls behind receives the newest state once it reads again
// and never a backlog. The snapshot bytes are immutable once built and shared by the
// hub's table and every slot of the tenant. The hub's lock is never held while a build
// runs (the store read and the encoding take the longest) nor while anyone waits; pushes
// never block, so a stalled stream holds up nobody. Without subscribers neither ticks nor
// notifications build anything.
//
// Thread-safety: Subscribe, the Subscription's methods and Close are safe from any thread.
// The hub owns its loop thread (started by the constructor, ended by Close or the
// destructor). The notifier must outlive the hub, and the hub its Subscriptions.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/api/notifier.h"

namespace tarno::server::api {

// One tenant's state as encoded JSON; never changed once built.
using Snapshot = std::shared_ptr<const std::string>;

class SnapshotHub {
 public:
  // Builds the snapshots of the given tenants, one entry for each; an error builds none.
  using BuildFn =
      std::function<base::Result<std::map<std::string, Snapshot>>(const std::vector<std::string>&)>;

  // One event stream's subscription: its slot, and its tenant's registration with the hub
  // until destroyed.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Takes the waiting snapshot, waiting for one until `until` or until `ctx` ends;
    // null when none came.
    Snapshot Next(const base::Context& ctx, base::Context::TimePoint until);
    // Takes the waiting snapshot without waiting; null when none is there.
    Snapshot TryNext();

   private:
    friend class SnapshotHub;
    struct Slot;
    Subscription(SnapshotHub* hub, std::string tenant, std::shared_ptr<Slot> slot);
    SnapshotHub* hub_;
    std::string tenant_;
    std::shared_ptr<Slot> slot_;
  };

  // Subscribes to `changes` and starts the loop: a rebuild per notification (a burst that
  // arrives during one rebuild causes one more) and one every `tick`.
  SnapshotHub(BuildFn build, notifier& changes, std::chrono::milliseconds tick);
  ~SnapshotHub();
  SnapshotHub(const SnapshotHub&) = delete;
  SnapshotHub& operator=(const SnapshotHub&) = delete;

  // A subscription of `tenant` whose slot already holds the tenant's current snapshot: the
  // one other subscribers share, else a fresh build of that tenant alone (when that build
  // fails, the slot fills at the next rebuild).
  std::unique_ptr<Subscription> Subscribe(const std::string& tenant);

  // Ends the loop and leaves the notifier; no rebuild runs after it returns. Later calls
  // do nothing.
  void Close();

  // Open subscriptions, for checks that streams let go of theirs.
  size_t Subscribers() const;
  // Passes of the loop so far (each a notification or a tick), for checks that waited.
  uint64_t Passes() const { return passes_.load(); }

 private:
  void Run();
  void Recompute();
  void Unsubscribe(const std::string& tenant, const Subscription::Slot* slot);

  BuildFn build_;
  std::chrono::milliseconds tick_;
  std::shared_ptr<notifier::WakeQueue> wake_;
  std::function<void()> leave_notifier_;
  base::Context stop_ = base::Context::Background().WithCancel();

  mutable std::mutex mu_;
  std::map<std::string, Snapshot, std::less<>> current_;  // tenants with subscribers only
  std::map<std::string, std::vector<std::shared_ptr<Subscription::Slot>>, std::less<>> subs_;

  std::atomic<uint64_t> passes_{0};
  std::once_flag closed_;
  std::jthread loop_;  // last: starts once everything above exists
};

}  // namespace tarno::server::api
