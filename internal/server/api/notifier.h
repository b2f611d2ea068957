// The change notifier: a fan-out of content-free "something changed" signals from API
// handlers to the live state (its one subscriber).
//
// Each subscriber holds a wake queue with room for one token: notify puts one into every
// queue without waiting, and a queue that already holds one keeps it, so a burst of
// changes wakes a subscriber once. Handlers call notify after a committed change.
//
// Thread-safety: every method is safe for concurrent use; notify never blocks.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace tarno::server::api {

class notifier {
 public:
  // A subscriber's queue of capacity one.
  class WakeQueue {
   public:
    // Blocks until a token is there (and takes it) or ctx ends; true for a token.
    bool Wait(const base::Context& ctx);
    // Takes a token when one is there; never blocks.
    bool TryTake();

   private:
    friend class notifier;
    void Offer();  // one token, unless one is already there
    std::mutex mu_;
    std::condition_variable cv_;
    bool token_ = false;
  };

  notifier() = default;
  notifier(const notifier&) = delete;
  notifier& operator=(const notifier&) = delete;

  // A new wake queue and the function that removes it again (the queue is not closed).
  std::pair<std::shared_ptr<WakeQueue>, std::function<void()>> subscribe();

  // One token into every queue that has none.
  void notify();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<WakeQueue>> subs_;
};

}  // namespace tarno::server::api
