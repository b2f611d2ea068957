// One probe run shared by every caller that arrives while it is under way.
//
// Readiness requests come in bursts (a load balancer's probes, many at once behind a busy
// front), and each would otherwise queue one ping of its own on the store's single
// connection. A SharedProbe runs the probe once for all callers present: a caller arriving
// while a run is under way waits for that run's result; a caller arriving after it ended
// starts a new one, so no caller ever sees a result older than its own arrival.
//
// The caller that finds no run under way makes the run itself, on its own thread and under
// its own context, exactly as an unshared call would: a lone probe costs no hand-off. Every
// other caller waits for whichever comes first, the run's result or the end of its own
// context, and in the latter case returns its context's error at once. When the context of
// the caller making the run ends before the run does, the run's outcome is that caller's
// alone (it was cut short, or came too late for it): the callers still waiting start over
// with a run of their own instead of taking it.
//
// A probe that throws fails the run with "unexpected exception: <what>".
//
// Thread-safety: the call operator is safe for concurrent use; no call may be in progress
// when the SharedProbe is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::server::health {

class SharedProbe {
 public:
  using Probe = std::function<base::Status(const base::Context&)>;

  explicit SharedProbe(Probe probe);
  ~SharedProbe();
  SharedProbe(const SharedProbe&) = delete;
  SharedProbe& operator=(const SharedProbe&) = delete;

  // The result of the run under way, or of a new one made under ctx when none is; ctx's
  // error when ctx ends first.
  base::Status operator()(const base::Context& ctx);

  // Callers of the run under way, its maker included; 0 when there is none (for tests and
  // diagnostics).
  int Callers();

 private:
  struct Run;

  // Makes `run` as its maker, under ctx, and hands its outcome to the callers waiting.
  base::Status Make(const std::shared_ptr<Run>& run, const base::Context& ctx);

  const Probe probe_;
  std::mutex mu_;
  std::shared_ptr<Run> current_;  // the run under way; new callers join it
};

}  // namespace tarno::server::health
