// Threads with a stack of a chosen size, made through an injected starter.
//
// A service that runs one thread per connection chooses the stack its threads need rather
// than the system's default (8 MiB of address space, a share of the process's mappings),
// and must survive a system that makes no more threads: Start fails with an error value
// instead of throwing, so the caller can turn the one connection away and go on. Tests
// hand in a starter that fails when they say.
//
// Thread-safety: a ThreadStarter is safe for concurrent use. A Thread is owned by one
// caller at a time; it is movable, not copyable.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "internal/base/error.h"

namespace tarno::base {

// A started thread. It must be joined before it is destroyed or assigned over; destroying
// a joinable Thread terminates the process, as a joinable std::thread does.
class Thread {
 public:
  Thread() = default;
  explicit Thread(pthread_t handle) : handle_(handle), joinable_(true) {}
  Thread(Thread&& o) noexcept : handle_(o.handle_), joinable_(o.joinable_) { o.joinable_ = false; }
  Thread& operator=(Thread&& o) noexcept;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool Joinable() const { return joinable_; }
  // Waits for the thread's function to return. REQUIRES: Joinable(), not from the thread
  // itself.
  void Join();

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts threads.
class ThreadStarter {
 public:
  virtual ~ThreadStarter() = default;
  // Runs `fn` on a new thread whose stack holds `stack_size` bytes (0: the system's
  // default; sizes below the system's minimum are raised to it). When no thread can be
  // made (the system is out of tasks or memory: EAGAIN) it fails with "start thread:
  // <reason>", and `fn` has not run and is destroyed before Start returns.
  virtual Result<Thread> Start(size_t stack_size, std::function<void()> fn) = 0;
};

// The operating system's threads. Lives for the whole process; holds no state.
ThreadStarter& SystemThreads();

}  // namespace tarno::base
