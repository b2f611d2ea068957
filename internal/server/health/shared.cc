#include "internal/server/health/shared.h"

#include <condition_variable>
#include <exception>
#include <utility>

namespace tarno::server::health {

struct SharedProbe::Run {
  std::condition_variable cv;  // with mu_: the outcome is in, or a caller's context ended
  int callers = 1;             // its maker and those waiting
  bool done = false;
  // The maker's context ended first: the outcome is the maker's alone.
  bool makers_only = false;
  base::Status result;
};

SharedProbe::SharedProbe(Probe probe) : probe_(std::move(probe)) {}

SharedProbe::~SharedProbe() = default;

int SharedProbe::Callers() {
  std::lock_guard lk(mu_);
  return current_ ? current_->callers : 0;
}

base::Status SharedProbe::operator()(const base::Context& ctx) {
  for (;;) {
    std::shared_ptr<Run> run;
    bool maker = false;
    {
      std::lock_guard lk(mu_);
      if (!current_) {
        current_ = std::make_shared<Run>();
        maker = true;
      } else {
        ++current_->callers;
      }
      run = current_;
    }
    if (maker) return Make(run, ctx);

    // Registered without mu_ held: it runs here and now when ctx has ended already.
    base::Context::Registration reg = ctx.OnDone([this, run] {
      std::lock_guard lk(mu_);
      run->cv.notify_all();
    });
    bool gave_up;
    {
      std::unique_lock lk(mu_);
      run->cv.wait(lk, [&] { return run->done || ctx.Done(); });
      --run->callers;
      if (run->done && !run->makers_only) return run->result;
      gave_up = !run->done;
    }
    reg.Reset();
    if (gave_up) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    // The run was its maker's alone: start over, unless this caller's time is up too.
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  }
}

base::Status SharedProbe::Make(const std::shared_ptr<Run>& run, const base::Context& ctx) {
  base::Status st;
  try {
    st = probe_(ctx);
  } catch (...) {
    st = base::Fail(base::ExceptionError(std::current_exception()));
  }
  const bool cut = ctx.Done();
  {
    std::lock_guard lk(mu_);
    if (current_ == run) current_.reset();
    --run->callers;
    run->done = true;
    run->makers_only = cut;
    run->result = st;
    run->cv.notify_all();
  }
  return st;
}

}  // namespace tarno::server::health
