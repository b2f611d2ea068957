#include "internal/server/health/shared.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <utility>
#include <vector>

namespace tarno::server::health {

// A caller waiting for a run it did not make. Its fields but `ctx` and `outcome` are
// guarded by mu_; whoever sets `settled` gives the outcome.
struct SharedProbe::Waiter {
  base::Context ctx;
  Outcome outcome;
  base::Context::Registration reg;  // ctx's end; moved out and reset without mu_ held
  bool settled = false;
};

// A joining caller's arguments, kept once for all its attempts.
struct SharedProbe::Joiner {
  base::Context ctx;
  Runner run;
  Deliverer deliver;
  Done done;
};

struct SharedProbe::Run {
  int callers = 1;  // its maker and those waiting
  std::vector<std::shared_ptr<Waiter>> waiters;
};

// A made run's outcome for its maker and its waiters, given by the call operator. The
// waiters are settled already; their registrations go first, so that no GiveUp runs after.
struct SharedProbe::Delivery {
  base::Status result;
  bool cut = false;  // the run was its maker's alone
  Outcome outcome;   // the maker's
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::vector<base::Context::Registration> regs;

  void operator()() {
    regs.clear();
    outcome(result);
    for (auto& w : waiters) {
      if (cut) {
        w->outcome(std::nullopt);
      } else {
        w->outcome(result);
      }
    }
  }
};

SharedProbe::SharedProbe(Probe probe) : probe_(std::move(probe)) {}

SharedProbe::~SharedProbe() = default;

int SharedProbe::Callers() {
  std::lock_guard lk(mu_);
  return current_ ? current_->callers : 0;
}

base::Status SharedProbe::operator()(const base::Context& ctx) {
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    std::optional<base::Status> result;
  };
  for (;;) {
    auto latch = std::make_shared<Latch>();
    Enter(ctx, nullptr, nullptr, [latch](std::optional<base::Status> st) {
      std::lock_guard lk(latch->mu);
      latch->result = std::move(st);
      latch->set = true;
      latch->cv.notify_all();
    });
    std::unique_lock lk(latch->mu);
    latch->cv.wait(lk, [&] { return latch->set; });
    if (latch->result) return *latch->result;
    // The run was its maker's alone: start over, on this thread, unless time is up too.
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  }
}

void SharedProbe::Join(const base::Context& ctx, Runner run, Done done) {
  Join(ctx, std::move(run), nullptr, std::move(done));
}

void SharedProbe::Join(const base::Context& ctx, Runner run, Deliverer deliver, Done done) {
  JoinAs(std::make_shared<Joiner>(Joiner{ctx, std::move(run), std::move(deliver), std::move(done)}));
}

void SharedProbe::JoinAs(std::shared_ptr<Joiner> j) {
  // `j` is held here for the whole call: Enter hands its Runner to threads that may be
  // done with it (and drop the outcome holding `j`) before the Runner's call returns.
  Enter(j->ctx, &j->run, j->deliver ? &j->deliver : nullptr,
        [this, j](std::optional<base::Status> st) {
          if (st) {
            j->done(std::move(*st));
          } else if (j->ctx.Done()) {
            j->done(base::Fail(j->ctx.Err().value_or(base::ErrCanceled)));
          } else {
            JoinAs(j);  // the run was its maker's alone: start over
          }
        });
}

void SharedProbe::Enter(const base::Context& ctx, const Runner* run, const Deliverer* deliver,
                        Outcome outcome) {
  std::shared_ptr<Run> current;
  std::shared_ptr<Waiter> w;
  bool hand_off = false;
  {
    std::lock_guard lk(mu_);
    if (!current_) {
      current_ = std::make_shared<Run>();
      if (run && making_) {
        // The thread making runs is finishing one: it makes this one next.
        queued_.emplace(Making{current_, ctx, std::move(outcome), deliver ? *deliver : nullptr});
        return;
      }
      hand_off = run != nullptr;
      if (hand_off) making_ = true;
    } else {
      ++current_->callers;
      w = std::make_shared<Waiter>(Waiter{ctx, std::move(outcome), {}, false});
      current_->waiters.push_back(w);
    }
    current = current_;
  }
  if (hand_off) {
    (*run)([this, m = Making{current, ctx, std::move(outcome), deliver ? *deliver : nullptr}]() mutable {
      MakeAll(std::move(m));
    });
    return;
  }
  if (!w) {
    Make(current, ctx, std::move(outcome))();
    return;
  }
  // Registered without mu_ held: it runs here and now when ctx has ended already.
  base::Context::Registration reg = ctx.OnDone([this, current, w] { GiveUp(current, w); });
  {
    std::lock_guard lk(mu_);
    if (!w->settled) {
      w->reg = std::move(reg);
      return;
    }
  }
  // Settled meanwhile: the registration goes here, without mu_ held (its reset may wait
  // for a GiveUp that needs mu_).
}

void SharedProbe::MakeAll(Making first) {
  std::optional<Making> next(std::move(first));
  while (next) {
    Delivery d = Make(next->run, next->ctx, std::move(next->outcome));
    if (next->deliver) {
      // Shared: a std::function is copyable, the registrations are not.
      next->deliver([d = std::make_shared<Delivery>(std::move(d))] { (*d)(); });
    } else {
      d();
    }
    std::lock_guard lk(mu_);
    next = std::exchange(queued_, std::nullopt);
    if (!next) making_ = false;
  }
}

void SharedProbe::GiveUp(const std::shared_ptr<Run>& run, const std::shared_ptr<Waiter>& w) {
  {
    std::lock_guard lk(mu_);
    if (w->settled) return;
    w->settled = true;
    --run->callers;
    std::erase(run->waiters, w);
  }
  w->outcome(base::Fail(w->ctx.Err().value_or(base::ErrCanceled)));
}

SharedProbe::Delivery SharedProbe::Make(const std::shared_ptr<Run>& run,
                                        const base::Context& ctx, Outcome outcome) {
  Delivery d;
  try {
    d.result = probe_(ctx);
  } catch (...) {
    d.result = base::Fail(base::ExceptionError(std::current_exception()));
  }
  d.cut = ctx.Done();
  d.outcome = std::move(outcome);
  {
    std::lock_guard lk(mu_);
    if (current_ == run) current_.reset();
    run->callers = 0;
    d.waiters.swap(run->waiters);
    d.regs.reserve(d.waiters.size());
    for (auto& w : d.waiters) {
      w->settled = true;
      d.regs.push_back(std::move(w->reg));
    }
  }
  return d;
}

}  // namespace tarno::server::health
