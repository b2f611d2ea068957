// Process signals: one thread receives SIGINT, SIGTERM and SIGUSR1 for the whole process.
//
//   int main(int argc, char** argv) {
//     tarno::base::BlockSignals();                 // first, before any thread exists
//     auto sig = tarno::base::SignalDispatcher::Start();
//     if (!sig) ...
//     auto stop = (*sig)->Subscribe(SIGTERM, [&](int) { ctx.Cancel(); });
//     ...
//     tarno::base::ExitProcess(0);
//   }
//
// BlockSignals blocks the dispatched signals in the calling thread, and every thread started
// later inherits that mask, so no thread is ever interrupted by them; the dispatcher's
// thread takes them from a signalfd and calls the subscribers. A dispatched signal that has
// no subscriber is dropped, so SIGUSR1 never kills the process. SIGPIPE is ignored: writes
// to a closed pipe or socket fail with EPIPE instead.
//
// Signals sent to one particular thread (pthread_kill, raise) stay pending on that thread;
// only signals sent to the process (kill) reach the dispatcher.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/error.h"

namespace tarno::base {

// The signals that BlockSignals blocks and SignalDispatcher delivers.
inline constexpr int kDispatchedSignals[] = {SIGINT, SIGTERM, SIGUSR1};

// Blocks kDispatchedSignals in the calling thread and ignores SIGPIPE.
// REQUIRES: called from main before any other thread is started.
void BlockSignals();

// Leaves the process at once with `code`, after flushing standard output and standard
// error (C streams and iostreams), without running destructors or atexit handlers, so
// that threads still running cannot be destroyed under their feet.
[[noreturn]] void ExitProcess(int code);

// For a child between fork and exec: every signal back to its default disposition and an
// empty signal mask, so the new program does not inherit an ignored SIGPIPE or blocked
// SIGTERM. Uses only async-signal-safe calls (sigaction, sigprocmask), so it may be called
// in the child of a multi-threaded process.
void RestoreChildSignals();

namespace detail {
struct DispatcherState;
}

// Owns the signal thread, a signalfd and an eventfd that wakes the thread for Stop.
// Not copyable or movable. Thread-safety: Subscribe and Subscription::Reset are safe from
// any thread, a callback included; Stop and the destructor must not be called from a
// callback.
class SignalDispatcher {
 public:
  // Removes its callback when destroyed or Reset(). If the callback is running at that
  // moment on the signal thread, waits until it has returned (unless called from the
  // callback itself), so captured objects may be freed afterwards. Outliving the
  // dispatcher is safe. Move-only.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }
    void Reset();

   private:
    friend class SignalDispatcher;
    Subscription(std::weak_ptr<detail::DispatcherState> s, uint64_t id)
        : state_(std::move(s)), id_(id) {}
    std::weak_ptr<detail::DispatcherState> state_;
    uint64_t id_ = 0;
  };

  // Starts the signal thread. Fails when the calling thread does not block every
  // dispatched signal (BlockSignals was not called first) or a descriptor cannot be made.
  static Result<std::unique_ptr<SignalDispatcher>> Start();

  SignalDispatcher(const SignalDispatcher&) = delete;
  SignalDispatcher& operator=(const SignalDispatcher&) = delete;
  ~SignalDispatcher();

  // Calls `fn(signo)` on the signal thread each time `signo` arrives, after the callbacks
  // subscribed earlier for it. Callbacks run one at a time; they should return quickly and
  // must not throw (that ends the process).
  // REQUIRES: `signo` is one of kDispatchedSignals (anything else aborts the process).
  [[nodiscard]] Subscription Subscribe(int signo, std::function<void(int)> fn);

  // Stops and joins the signal thread; later signals stay pending. Idempotent.
  void Stop();

 private:
  explicit SignalDispatcher(std::shared_ptr<detail::DispatcherState> s);
  std::shared_ptr<detail::DispatcherState> state_;
};

}  // namespace tarno::base
