// Outside commands of the agent.
//
// Every command the agent runs on the host (ip, nft, sysctl, cp, truncate,
// systemd-detect-virt) goes through a Runner, so tests replace the host with a fake. The
// program has one real Runner, HostRunner(); the hypervisor process is the one child that is
// started elsewhere, because it is waited on and signalled directly.
//
// Thread-safety: a Runner may be called from any number of threads at once.
#pragma once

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
// read so far. Errors: "exec %q: <cause>" when it cannot start, "exit status N",
// "signal: <name>" when a signal ended it. No descriptor of the agent leaks into the child
// except its standard streams.
Runner HostRunner();

}  // namespace tarno::agent::exec
