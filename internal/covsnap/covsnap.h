// Execution-count dump on SIGUSR1, a diagnostic hook for test runs of long-lived processes.
//
// When TARNO_COVERAGE_DIR names a directory, each SIGUSR1 makes the process write its
// execution counts into that directory and go on running: first a small metadata file
// "covmeta.<pid>" (program, pid, version, time), then gcc's counter files (".gcda"), placed
// under the directory at their build-tree paths. Counters exist only in a build made with
// --coverage (TARNO_COVERAGE=ON); elsewhere every attempt fails and is logged as
// "covsnap: write failed". A dump counts as written only when a counter file newer than
// the dump's metadata file is found under the directory afterwards (libgcov reports its
// own failures only on standard error); otherwise it too is logged as "covsnap: write
// failed". Without the variable nothing is installed and SIGUSR1 stays ignored by the
// dispatcher.
//
// Dumps run on one task of their own, one at a time; a SIGUSR1 arriving during a dump waits
// in a queue of one, and further ones meanwhile merge with it.
//
// Counts accumulate in the files: each dump adds what ran since the previous one (libgcov
// merges with the files it finds and the in-memory counters restart from zero), and so does
// the usual dump at process exit.
//
// Thread-safety: Install may be called from any thread, once per process. The returned
// stop operation is safe from any thread except the signal dispatcher's callbacks and the
// context's OnDone callbacks.
#pragma once

#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/signals.h"

namespace tarno::covsnap {

// The diagnostic environment variable: the directory that dumps are written into.
inline constexpr char kDirVariable[] = "TARNO_COVERAGE_DIR";

// Reads an environment variable; the empty text when it is unset.
using Getenv = std::function<std::string(const char* name)>;

// Ends the dump task. The first call unsubscribes from SIGUSR1 and tells the task to end;
// every call then waits until the task has ended (at once when it already has).
using Stop = std::function<void()>;

struct Options {
  Getenv getenv;                       // default: the process environment
  base::Logger* logger = nullptr;      // default: base::Log(); must outlive the task
  const base::Clock* clock = nullptr;  // stamps the metadata file; default: SystemClock()
};

// Reads kDirVariable through `opts.getenv`. Unset or empty: returns a stop operation that
// does nothing. Otherwise subscribes to SIGUSR1 on `signals` and starts the dump task, which
// lives until the stop operation is called or `ctx` ends, whichever comes first.
//
// In a counting build this also sets GCOV_PREFIX to the directory (and GCOV_PREFIX_STRIP to
// 0 unless it is set), since libgcov takes its output location only from the environment;
// children started later inherit both.
Stop Install(const base::Context& ctx, base::SignalDispatcher& signals, Options opts = {});

// True when this program was linked with gcc's execution counters.
bool Instrumented();

}  // namespace tarno::covsnap
