#include "internal/server/health/shared.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <utility>
#include <vector>

namespace tarno::server::health {

struct SharedProbe::Run {
  int callers = 1;  // its maker and those waiting
  std::vector<std::shared_ptr<Party>> waiters;
};

// A made run's outcome for its maker and its waiters, given by the call operator. The
// waiters are settled already; their registrations go first, so that no GiveUp runs after.
struct SharedProbe::Delivery {
  base::Status result;
  bool cut = false;  // the run was its maker's alone
  std::shared_ptr<Party> maker;
  std::vector<std::shared_ptr<Party>> waiters;
  std::vector<base::Context::Registration> regs;

  void operator()() {
    regs.clear();
    maker->Outcome(result);
    for (auto& w : waiters) {
      if (cut) {
        w->Outcome(std::nullopt);
      } else {
        w->Outcome(result);
      }
    }
  }
};

// A joining caller given as callbacks.
class SharedProbe::FnCaller final : public Caller {
 public:
  FnCaller(const base::Context& ctx, Runner run, Deliverer deliver, SharedProbe::Done done)
      : ctx_(ctx), run_(std::move(run)), deliver_(std::move(deliver)), done_(std::move(done)) {}

  const base::Context& Ctx() const override { return ctx_; }
  void MakeRun(std::function<void()> work) override { run_(std::move(work)); }
  bool Deliver(std::function<void()>& task) override {
    if (!deliver_) return false;
    deliver_(std::move(task));
    return true;
  }
  void Done(base::Status st) override { done_(std::move(st)); }

 private:
  const base::Context ctx_;
  const Runner run_;
  const Deliverer deliver_;
  const SharedProbe::Done done_;
};

void SharedProbe::Caller::Outcome(std::optional<base::Status> st) {
  if (st) {
    Done(std::move(*st));
  } else if (Ctx().Done()) {
    Done(base::Fail(Ctx().Err().value_or(base::ErrCanceled)));
  } else if (auto self = self_.lock()) {
    probe_->Enter(self, this);  // the run was its maker's alone: start over
  }
}

SharedProbe::SharedProbe(Probe probe) : probe_(std::move(probe)) {}

SharedProbe::~SharedProbe() = default;

int SharedProbe::Callers() {
  std::lock_guard lk(mu_);
  return current_ ? current_->callers : 0;
}

base::Status SharedProbe::operator()(const base::Context& ctx) {
  // A blocking caller: its outcome sets a latch it waits on.
  struct Latch final : Party {
    explicit Latch(const base::Context& c) : ctx(c) {}
    const base::Context& PartyCtx() const override { return ctx; }
    void Outcome(std::optional<base::Status> st) override {
      std::lock_guard lk(mu);
      result = std::move(st);
      set = true;
      cv.notify_all();
    }
    const base::Context& ctx;
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    std::optional<base::Status> result;
  };
  for (;;) {
    auto latch = std::make_shared<Latch>(ctx);
    Enter(latch, nullptr);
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
  Join(std::make_shared<FnCaller>(ctx, std::move(run), std::move(deliver), std::move(done)));
}

void SharedProbe::Join(std::shared_ptr<Caller> c) {
  c->probe_ = this;
  c->self_ = c;
  // `c` is held here for the whole call: Enter hands it to threads that may be done with it
  // before the Runner's call returns.
  Enter(c, c.get());
}

void SharedProbe::Enter(const std::shared_ptr<Party>& p, Caller* c) {
  std::shared_ptr<Run> current;
  bool hand_off = false;
  bool waits = false;
  uint64_t attempt;
  {
    std::lock_guard lk(mu_);
    attempt = ++p->attempt_;
    if (!current_) {
      current_ = std::make_shared<Run>();
      if (c && making_) {
        // The thread making runs is finishing one: it makes this one next.
        queued_.emplace(Making{current_, std::static_pointer_cast<Caller>(p)});
        return;
      }
      hand_off = c != nullptr;
      if (hand_off) making_ = true;
    } else {
      ++current_->callers;
      p->run_ = current_.get();
      current_->waiters.push_back(p);
      waits = true;
    }
    current = current_;
  }
  if (hand_off) {
    c->MakeRun([this, m = Making{std::move(current), std::static_pointer_cast<Caller>(p)}]() mutable {
      MakeAll(std::move(m));
    });
    return;
  }
  if (!waits) {
    Make(current, p)();
    return;
  }
  // Registered without mu_ held: it runs here and now when the context has ended already.
  // The callback needs no reference of its own: `p` stays among the run's waiters until
  // GiveUp or the run settles it, and a settled waiter's registration is reset before its
  // outcome is given, which waits for a callback under way.
  Party* w = p.get();
  base::Context::Registration reg = p->PartyCtx().OnDone([this, w] { GiveUp(w); });
  {
    std::lock_guard lk(mu_);
    if (p->run_ != nullptr && p->attempt_ == attempt) {
      p->reg_ = std::move(reg);
      return;
    }
  }
  // Settled meanwhile: the registration goes here, without mu_ held (its reset may wait
  // for a GiveUp that needs mu_).
}

void SharedProbe::MakeAll(Making first) {
  std::optional<Making> next(std::move(first));
  while (next) {
    // Held until Deliver returns: the task it hands over may give the maker its outcome,
    // and drop it, before then.
    std::shared_ptr<Caller> maker = next->maker;
    Delivery d = Make(next->run, std::move(next->maker));
    // Shared: a std::function is copyable, the registrations are not.
    std::function<void()> task = [d = std::make_shared<Delivery>(std::move(d))] { (*d)(); };
    if (!maker->Deliver(task)) task();
    std::lock_guard lk(mu_);
    next = std::exchange(queued_, std::nullopt);
    if (!next) making_ = false;
  }
}

void SharedProbe::GiveUp(Party* w) {
  std::shared_ptr<Party> held;  // out of the run's waiters, for the outcome
  {
    std::lock_guard lk(mu_);
    if (w->run_ == nullptr) return;
    Run* run = std::exchange(w->run_, nullptr);
    --run->callers;
    auto it = std::find_if(run->waiters.begin(), run->waiters.end(),
                           [w](const std::shared_ptr<Party>& p) { return p.get() == w; });
    held = std::move(*it);
    run->waiters.erase(it);
  }
  held->Outcome(base::Fail(held->PartyCtx().Err().value_or(base::ErrCanceled)));
}

SharedProbe::Delivery SharedProbe::Make(const std::shared_ptr<Run>& run, std::shared_ptr<Party> p) {
  Delivery d;
  const base::Context& ctx = p->PartyCtx();
  try {
    d.result = probe_(ctx);
  } catch (...) {
    d.result = base::Fail(base::ExceptionError(std::current_exception()));
  }
  d.cut = ctx.Done();
  d.maker = std::move(p);
  {
    std::lock_guard lk(mu_);
    if (current_ == run) current_.reset();
    run->callers = 0;
    d.waiters.swap(run->waiters);
    d.regs.reserve(d.waiters.size());
    for (auto& w : d.waiters) {
      w->run_ = nullptr;
      d.regs.push_back(std::move(w->reg_));
    }
  }
  return d;
}

}  // namespace tarno::server::health
