// The state lock: keeps a second serving agent off a state directory.
//
// Acquire takes an exclusive advisory lock (flock) on "agent.lock" in the directory without
// waiting, and writes the holder's pid and a newline into it once the lock is taken, so that
// a losing agent can say who holds it. The lock belongs to the open file: Release, the end
// of the process, or an exec (the file is close-on-exec) drops it. The file is never removed.
//
// Thread-safety: Acquire may be called from any thread; a Lock is owned by one thread.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tarno::agent::statelock {

// Mode of the lock file when it is created.
inline constexpr unsigned mode = 0600;

// A held lock. Move-only; destroying it releases the lock.
class Lock {
 public:
  Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Closes the file, which drops the lock. Idempotent.
  void Release();

 private:
  friend base::Result<Lock> Acquire(const std::string& state_dir);
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock of `state_dir`. Errors:
//   "open agent lock: <cause>"
//   "an agent is already running with this identity (pid N)"   (N from the file)
//   "an agent is already running with this identity"           (no readable pid)
//   "lock agent state dir: <cause>"                            (flock failed otherwise)
//   "truncate agent lock: <cause>", "write agent lock: <cause>"
// A failed attempt never changes the file.
base::Result<Lock> Acquire(const std::string& state_dir);

// The pid written in the lock file at `path`; 0 when it cannot be read or its text, less
// surrounding white space, is not a decimal integer.
long Holder(const std::string& path);

}  // namespace tarno::agent::statelock
