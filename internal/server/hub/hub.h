// Per-host wake-ups from whoever changes a host's desired state to that host's agent
// session.
//
// A session subscribes once and waits on its WakeQueue (or is told of it through a notify
// function and takes wake-ups without waiting); every change pokes the host. A
// queue holds at most one pending wake-up, so any number of pokes between two waits give
// one wake-up, and a poke that lands while the session is pushing leaves one more behind,
// so no change is missed. A wake-up carries nothing and a poke never waits. A newer
// subscription for the same host closes the older queue, which tells its holder it was
// replaced. Created empty at start-up, never persisted.
//
// Thread-safety: every method of Hub, Subscription and WakeQueue is safe for concurrent use,
// except that one Subscription object must not be used from two threads at once. The Hub
// must outlive every Subscription it handed out.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace tarno::server::hub {

class Hub;

// A host's queue of wake-ups, with room for one. Closed once, by replacement or by its
// own subscription's Cancel; it never reopens.
class WakeQueue {
 public:
  enum class Event {
    Wake,      // a wake-up was pending and has been taken
    Closed,    // the queue was closed (replaced or cancelled)
    Canceled,  // the context ended first
    Empty,     // (Poll only) open, and no wake-up pending
  };

  WakeQueue() = default;
  WakeQueue(const WakeQueue&) = delete;
  WakeQueue& operator=(const WakeQueue&) = delete;

  // Blocks until a wake-up is pending (and takes it), the queue is closed or ctx ends. A
  // closed queue answers Closed even with a wake-up still pending, and an ended context
  // answers Canceled before a pending wake-up: neither leaves work worth doing.
  Event Wait(const base::Context& ctx);

  // Without waiting: Closed when the queue is closed, else Wake (taking it) when a wake-up is
  // pending, else Empty.
  Event Poll();

  // Sets the function called each time a wake-up becomes pending and once when the queue
  // closes, so that its holder can Poll instead of holding a thread in Wait. It runs on
  // the thread that poked, subscribed or cancelled, after the hub's and the queue's locks
  // are released, and must not block; it may run once more after the holder has seen the
  // queue closed. Set it before anything can wake the holder's work.
  void SetNotify(std::function<void()> fn);

  bool Closed() const;

 private:
  friend class Hub;
  // Leaves one wake-up pending; never waits. No effect on a closed queue. True when this
  // made a wake-up pending (the holder must be told).
  bool Offer();
  // True when this closed it.
  bool Close();
  // Calls the notify function, if any; no lock held.
  void Notify();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> notify_;  // guarded by mu_
};

// One session's hold on its host's queue. Cancel (also run by the destructor) removes and
// closes the queue while it is still the host's current one and otherwise does nothing;
// calling it again is harmless. Move-only.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Cancel(); }

  // The queue to wait on; null for a default-constructed Subscription.
  const std::shared_ptr<WakeQueue>& Queue() const { return queue_; }
  void Cancel();

 private:
  friend class Hub;
  Subscription(Hub* hub, std::string host_id, std::shared_ptr<WakeQueue> queue)
      : hub_(hub), host_id_(std::move(host_id)), queue_(std::move(queue)) {}

  Hub* hub_ = nullptr;  // null once cancelled
  std::string host_id_;
  std::shared_ptr<WakeQueue> queue_;
};

class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A new queue that becomes the host's current one; the host's previous queue, if any,
  // is closed.
  Subscription Subscribe(std::string_view host_id);

  // Leaves one wake-up pending on the host's current queue (merging with one already
  // pending); does nothing when the host has no subscriber. Returns at once.
  void Poke(std::string_view host_id);

 private:
  friend class Subscription;
  void Unsubscribe(const std::string& host_id, const WakeQueue* queue);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<WakeQueue>, std::less<>> queues_;
};

}  // namespace tarno::server::hub
