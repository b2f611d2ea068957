// Cancellation and deadlines for blocking calls.
//
// A Context is a cheap handle to shared cancellation state, passed to every blocking call.
// It ends once: when Cancel() is called on it, when its deadline passes, or when its parent
// ends; afterwards Err() says why and every callback registered with OnDone has run.
//
//   Context ctx = Context::Background().WithTimeout(5s);
//   auto reg = ctx.OnDone([&] { sock.Shutdown(); });   // unblocks a read on cancel/deadline
//   ctx.Cancel();
//
// Deadlines are steady-clock times. Expired deadlines are observed by a process-wide
// watcher thread started on first use, so OnDone callbacks run for deadlines as well.
//
// Thread-safety: every method is safe for concurrent use. Callbacks run on the thread that
// ended the context (or on the deadline watcher) without any context lock held; they must
// not block for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace tarno::base {

namespace detail {
struct ContextState;
// Contexts queued for their deadline right now (for tests and diagnostics).
size_t PendingDeadlines();
}

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // Removes its callback when destroyed or Reset(). If the callback is running on another
  // thread at that moment, waits until it has returned, so captured objects may be freed
  // afterwards. Move-only.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    using State = detail::ContextState;
    Registration(std::weak_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // A context that never ends.
  static Context Background();

  // A child that also ends when Cancel() is called on it.
  Context WithCancel() const;
  // A child that also ends at `deadline` (or at the parent's deadline, if earlier).
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  // Ends this context and its descendants with ErrCanceled, or with `cause`. No effect when
  // already ended or on Background().
  void Cancel() const;
  void CancelWith(const Error& cause) const;

  bool Done() const;
  // Why the context ended; nullopt while it runs.
  std::optional<Error> Err() const;
  // The earliest deadline along the chain, if any.
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `t` passes; returns Done().
  bool WaitUntil(TimePoint t) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

  // Runs `fn` once when the context ends; at once, on this thread, when it already has.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  using State = detail::ContextState;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context Child(std::optional<TimePoint> deadline) const;
  std::shared_ptr<State> state_;
};

}  // namespace tarno::base
