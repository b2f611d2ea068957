// Outside commands of the agent.
//
// Every command the agent runs on the host (ip, nft, sysctl, cp, truncate,
// systemd-detect-virt) goes through a Runner, so tests replace the host with a fake. The
// program has one real Runner, HostRunner(). Long-lived children (the hypervisors) are
// started with Start instead: they get a session of their own, outlive the agent, and are
// collected by a reaper of their own.
//
// Every child starts with only its three standard streams (any other descriptor is closed
// in the child, close-on-exec or not: a hypervisor that kept the agent's state lock would
// block every agent restart), default signal dispositions and an empty signal mask. No
// child is ever collected with waitpid(-1), which would steal another caller's status.
//
// Thread-safety: a Runner may be called from any number of threads at once; so may Start.
// A Child belongs to one thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::agent::exec {

// What one command left behind: its standard output and standard error interleaved as they
// were written, and whether it failed. The output is kept even when it failed.
struct Output {
  std::string text;
  base::Status status;  // an error when it could not start, exited non-zero or was killed
};

// Runs `name` with `args` under `ctx` and returns its combined output.
using Runner = std::function<Output(const base::Context& ctx, const std::string& name,
                                    const std::vector<std::string>& args)>;

// The host's runner. It starts `name` (looked up on PATH when it holds no "/") with the
// agent's environment, standard input on /dev/null, default signal dispositions and an empty
// signal mask, and collects standard output and standard error into one buffer. When `ctx`
// ends first the process is killed with SIGKILL and the call returns at once with what was
// read so far. Errors: "exec <quoted>: <cause>" when it cannot start, "exit status N",
// "signal: <name>" when a signal ended it. No descriptor of the agent leaks into the child
// except its standard streams.
Runner HostRunner();

// A child started by Start, not yet collected. Move-only. Exactly one of Wait, Kill or Reap
// collects it; destroying a Child that was not collected hands it to Reap, so no defunct
// process remains. Until it is collected its pid cannot be reused, so signalling it is safe.
class Child {
 public:
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Reap(); }

  // The process id; -1 once collected.
  pid_t Pid() const { return pid_; }

  // Blocks until the child exits. Its end as HostRunner reports it: success, "exit status
  // N" or "signal: <name>".
  base::Status Wait();
  // Sends SIGKILL, then Wait.
  base::Status Kill();
  // Hands the child to a reaper thread of its own, which waits for this pid alone, discards
  // its status and ends. Returns at once; nothing when already collected.
  void Reap();

 private:
  friend base::Result<Child> Start(const std::string& name, const std::vector<std::string>& args,
                                   int output_fd);
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Gives `pid` a reaper when it is a live child of this process that nothing waits for: a
// hypervisor started by the program image this one replaced in place, whose reaper thread
// went with that image. Waits for that pid alone (never for any child), so children of this
// image's own runners are left to them. False when `pid` is not our child (ECHILD) or had
// already exited (then it is collected here).
bool AdoptChild(pid_t pid);

// Starts `name` (looked up on PATH each time when it holds no "/") with `args`, the agent's
// environment and working directory, as the leader of a new session (so the agent's
// process group and terminal signals never reach it), standard input on /dev/null and
// standard output and error on `output_fd`, which the caller keeps and may close at once.
// Error: "exec <quoted>: <cause>" (the program missing, say).
base::Result<Child> Start(const std::string& name, const std::vector<std::string>& args,
                          int output_fd);

}  // namespace tarno::agent::exec
