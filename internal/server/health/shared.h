// One probe run shared by every caller that arrives while it is under way.
//
// Readiness requests come in bursts (a load balancer's probes, many at once behind a busy
// front), and each would otherwise queue one ping of its own on the store's single
// connection. A SharedProbe runs the probe once for all callers present: a caller arriving
// while a run is under way waits for that run's result; a caller arriving after it ended
// starts a new one, so no caller ever sees a result older than its own arrival.
//
// Callers either block (the call operator) or join without blocking (Join), and both kinds
// share the same runs. The caller that finds no run under way makes the run under its own
// context: a blocking caller on its own thread, exactly as an unshared call would (a lone
// probe costs no hand-off); a joining caller through the Runner it passes (a worker
// thread; while that thread is still busy with a run it made so, it makes the next such
// run too, so a steady stream of joining callers costs no hand-off per run). Every other
// caller waits for whichever comes first, the run's result or the end of its own context,
// and in the latter case has its context's error at once; a joining caller waits without a
// thread, as a callback. A joining caller may also pass a Deliverer: the outcome of a run it
// makes then goes to its callers through it (one hand-over per run, to a thread where they
// wait without blocking) rather than from the thread that made the run, which is then free
// for the next run at once. When the context of the caller making the
// run ends before the run does, the run's outcome is that caller's alone (it was cut
// short, or came too late for it): the callers still waiting start over with a run of
// their own instead of taking it.
//
// A probe that throws fails the run with "unexpected exception: <what>".
//
// Thread-safety: the call operator and Join are safe for concurrent use; no call may be in
// progress, nor any Join wait for its result, when the SharedProbe is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::server::health {

class SharedProbe {
 public:
  using Probe = std::function<base::Status(const base::Context&)>;
  // Hands a run to a thread where it may block, and returns without waiting for it.
  using Runner = std::function<void(std::function<void()>)>;
  using Done = std::function<void(base::Status)>;
  // Hands `task`, which must not block, to a thread of the callers' side and returns
  // without waiting for it; runs it on this thread when it cannot hand it over.
  using Deliverer = std::function<void(std::function<void()>)>;

  class Caller;

  explicit SharedProbe(Probe probe);
  ~SharedProbe();
  SharedProbe(const SharedProbe&) = delete;
  SharedProbe& operator=(const SharedProbe&) = delete;

  // The result of the run under way, or of a new one made under ctx on this thread when
  // none is; ctx's error when ctx ends first.
  base::Status operator()(const base::Context& ctx);

  // The same without blocking: `done` gets the result once, on the thread that made the
  // run, on the thread that ended ctx, or on this one before Join returns when ctx has
  // ended already. A run this caller makes (at first, or when it starts over) is handed to
  // `run`.
  void Join(const base::Context& ctx, Runner run, Done done);
  // The same; the outcome of a run this caller makes (its own and its waiters') is given
  // in a task handed to `deliver`, so `done` may also run on the thread `deliver` uses.
  void Join(const base::Context& ctx, Runner run, Deliverer deliver, Done done);
  // The same for a caller that is one object (its context, Runner, Deliverer and `done`
  // as virtual methods): a request joining this way costs no allocation of its own but
  // the registration with its context while it waits. `c` is held until it has its result.
  void Join(std::shared_ptr<Caller> c);

  // Callers of the run under way, its maker included; 0 when there is none (for tests and
  // diagnostics).
  int Callers();

 private:
  struct Run;
  struct Delivery;
  class FnCaller;

 public:
  // A caller as SharedProbe sees it while it waits for a run or makes one.
  class Party {
   public:
    virtual ~Party() = default;

   protected:
    Party() = default;

   private:
    friend class SharedProbe;
    // The caller's context, unchanged while it takes part.
    virtual const base::Context& PartyCtx() const = 0;
    // The run's result, or nothing when the run was its maker's alone and the caller is
    // to start over.
    virtual void Outcome(std::optional<base::Status> st) = 0;

    // Guarded by the SharedProbe's mu_ while it takes part.
    Run* run_ = nullptr;               // the run it waits for, among its waiters
    uint64_t attempt_ = 0;             // Enters so far: a late registration knows its own
    base::Context::Registration reg_;  // ctx's end while waiting
  };

  // A joining caller as one object; see Join(std::shared_ptr<Caller>).
  class Caller : public Party {
   public:
    // The caller's context; it must not change until Done.
    virtual const base::Context& Ctx() const = 0;
    // The caller's Runner.
    virtual void MakeRun(std::function<void()> work) = 0;
    // The caller's Deliverer: hands `task` over and returns true, or returns false (the
    // default: no Deliverer) and leaves `task` to run on the thread that made the run.
    virtual bool Deliver(std::function<void()>& task) {
      (void)task;
      return false;
    }
    // The result, once.
    virtual void Done(base::Status st) = 0;

   private:
    friend class SharedProbe;
    const base::Context& PartyCtx() const final { return Ctx(); }
    void Outcome(std::optional<base::Status> st) final;
    SharedProbe* probe_ = nullptr;  // the one it joined
    std::weak_ptr<Caller> self_;     // to start over with
  };

 private:
  // A run made through a Runner, by its maker.
  struct Making {
    std::shared_ptr<Run> run;
    std::shared_ptr<Caller> maker;
  };

  // Joins the run under way as a waiter, or makes a new one: here when `c` is null (`p`
  // blocks), else through c's Runner (or on the thread making runs, when one is). `c` is
  // `p` as a Caller.
  void Enter(const std::shared_ptr<Party>& p, Caller* c);
  // Makes `run` as its maker `p`, under p's context; what it returns gives the outcome to
  // the maker and to every waiter.
  Delivery Make(const std::shared_ptr<Run>& run, std::shared_ptr<Party> p);
  // On a Runner's thread: makes `first`, then every run queued for this thread meanwhile.
  void MakeAll(Making first);
  // `w`'s context ended before its run did.
  void GiveUp(Party* w);

  const Probe probe_;
  std::mutex mu_;
  std::shared_ptr<Run> current_;  // the run under way; new callers join it
  bool making_ = false;           // a Runner's thread is in MakeAll
  std::optional<Making> queued_;  // the run that thread makes next
};

}  // namespace tarno::server::health
