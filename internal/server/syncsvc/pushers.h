// The threads that run snapshot pushes for every session of a Service.
//
// A session's push task spends nearly all its life waiting for a wake-up; a thread of its
// own for that wait costs a stack, an allocator cache and a futex waiter per agent. Instead
// a push runs on one of these workers when there is one to make, and the session holds no
// thread while it waits. A push may block in its write up to the write limit (an agent that
// does not read): a worker that takes a job while no other worker is idle first starts
// another, so the next job never waits behind a slow agent. Idle workers beyond a few end.
//
// Thread-safety: Run is safe for concurrent use. The destructor waits for the workers;
// REQUIRES: no job is running or will be handed in (the owner has ended its sessions).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "internal/base/error.h"
#include "internal/base/taskgroup.h"
#include "internal/base/thread.h"

namespace tarno::server::syncsvc {

class PushWorkers {
 public:
  // Workers are threads of `threads` with `stack_size` bytes of stack; at most `max_idle`
  // of them wait for work. `threads` must outlive this.
  PushWorkers(base::ThreadStarter& threads, size_t stack_size, size_t max_idle);
  ~PushWorkers();
  PushWorkers(const PushWorkers&) = delete;
  PushWorkers& operator=(const PushWorkers&) = delete;

  // Runs `job` on an idle worker, or on a new one when none is free; when none can be
  // made, the job waits for the first busy worker to finish. Fails with the starter's error
  // only when there is no worker at all and none can be made (`job` has not run).
  base::Status Run(std::function<void()> job);

  // Workers alive, busy or idle (for tests).
  size_t Workers() const;

 private:
  void Work(std::function<void()> job);
  // Starts a worker whose first job is `job` (may be empty); `lk` is released meanwhile.
  base::Status Start(std::unique_lock<std::mutex>& lk, std::function<void()> job);

  const size_t max_idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // handed in, not yet taken
  size_t idle_ = 0;     // workers waiting for a job
  size_t workers_ = 0;  // workers alive
  bool stop_ = false;
  base::TaskGroup group_;  // declared last: destroyed (joined) first
};

}  // namespace tarno::server::syncsvc
