#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarno::base {

namespace {
// Where a context waits in the deadline watcher's queue: its deadline, then a number that
// tells apart contexts with the same deadline.
using DeadlineKey = std::pair<Context::TimePoint, uint64_t>;
void ForgetDeadline(const DeadlineKey& key);
}  // namespace

struct detail::ContextState {
  using TimePoint = Context::TimePoint;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;              // set once, when the context ends
  std::optional<TimePoint> deadline;     // earliest along the chain
  std::map<uint64_t, std::function<void()>> callbacks;  // not yet run
  uint64_t next_id = 1;
  uint64_t running = 0;                  // id of the callback running now, 0 for none
  std::thread::id firing_thread;
  // Keeps the parent alive while this child lives, so that a chain built through temporaries
  // (ctx.WithCancel().WithTimeout(d)) still ends with its ancestors.
  std::shared_ptr<ContextState> parent;
  Context::Registration parent_reg;      // our callback in the parent; declared after parent
  bool cancellable = true;
  // Our place in the deadline watcher's queue, once added (guarded by mu).
  std::optional<DeadlineKey> deadline_key;

  // A context that ends early, or goes away before its deadline, leaves the watcher's
  // queue at once: a server making a timed child per request would otherwise keep every
  // one of them queued for its whole time-out.
  ~ContextState() {
    if (deadline_key) ForgetDeadline(*deadline_key);
  }

  // Ends the state with `e`, then runs the callbacks one at a time outside the lock. They are
  // taken from the map one by one so that a Registration reset meanwhile on another thread
  // removes its callback before it runs.
  void Finish(const Error& e) {
    std::optional<DeadlineKey> key;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      firing_thread = std::this_thread::get_id();
      key = deadline_key;
    }
    if (key) ForgetDeadline(*key);
    cv.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        running = 0;
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running = it->first;
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      cv.notify_all();
      fn();
    }
    cv.notify_all();
  }
};

namespace {

// One thread for the whole process that ends contexts whose deadline has passed.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // never destroyed: outlives all users
    return *w;
  }

  // Queues `s` to end at `t`; returns its key for Forget.
  DeadlineKey Add(Context::TimePoint t, std::weak_ptr<detail::ContextState> s) {
    DeadlineKey key;
    bool sooner;
    {
      std::lock_guard lk(mu_);
      key = DeadlineKey(t, next_++);
      queue_.emplace(key, std::move(s));
      // Only a deadline before the watcher's next look wakes it: requests that each make
      // a child with the same time-out would otherwise wake it once per request.
      sooner = t < wake_at_;
      if (sooner) wake_at_ = t;
    }
    if (sooner) cv_.notify_one();
    return key;
  }

  // Drops the entry of `key` if it is still queued.
  void Forget(const DeadlineKey& key) {
    std::lock_guard lk(mu_);
    queue_.erase(key);
  }

  size_t Pending() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  DeadlineWatcher() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_at_ = Context::TimePoint::max();
        cv_.wait(lk);
        wake_at_ = Context::TimePoint::min();
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be forgotten (and freed) while we wait.
      const Context::TimePoint due = it->first.first;
      if (Context::Clock::now() < due) {
        wake_at_ = due;
        cv_.wait_until(lk, due);
        wake_at_ = Context::TimePoint::min();
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->Finish(ErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<DeadlineKey, std::weak_ptr<detail::ContextState>> queue_;
  uint64_t next_ = 0;
  // When the watcher looks at the queue next: the deadline it sleeps until, max() while it
  // sleeps without one, min() while it is awake (it looks again before it sleeps).
  Context::TimePoint wake_at_ = Context::TimePoint::min();
};

void ForgetDeadline(const DeadlineKey& key) { DeadlineWatcher::Get().Forget(key); }

}  // namespace

size_t detail::PendingDeadlines() { return DeadlineWatcher::Get().Pending(); }

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return;
  std::unique_lock lk(s->mu);
  uint64_t id = std::exchange(id_, 0);
  if (s->callbacks.erase(id) > 0) return;  // removed before it ran
  // Our callback may be running right now; wait for it unless we are that callback.
  if (s->running == id && s->firing_thread != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return s->running != id; });
  }
}

Context Context::Background() {
  auto s = std::make_shared<State>();
  s->cancellable = false;
  return Context(std::move(s));
}

Context Context::Child(std::optional<TimePoint> deadline) const {
  auto s = std::make_shared<State>();
  auto parent_deadline = Deadline();
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  s->deadline = deadline;
  s->parent = state_;
  std::weak_ptr<State> weak = s;
  // Weak references from the parent's callback list: the child owns the link, not the parent.
  std::weak_ptr<State> weak_parent = state_;
  s->parent_reg = OnDone([weak, weak_parent] {
    auto child = weak.lock();
    auto parent = weak_parent.lock();
    if (!child) return;
    std::optional<Error> e;
    if (parent) {
      std::lock_guard lk(parent->mu);
      e = parent->err;
    }
    child->Finish(e ? *e : ErrCanceled);
  });
  if (deadline) {
    if (Clock::now() >= *deadline) {
      s->Finish(ErrDeadlineExceeded);
    } else {
      DeadlineKey key = DeadlineWatcher::Get().Add(*deadline, s);
      bool ended;
      {
        std::lock_guard lk(s->mu);
        s->deadline_key = key;
        ended = s->err.has_value();
      }
      if (ended) ForgetDeadline(key);  // the parent ended it meanwhile
    }
  }
  return Context(std::move(s));
}

Context Context::WithCancel() const { return Child(std::nullopt); }
Context Context::WithDeadline(TimePoint deadline) const { return Child(deadline); }

void Context::Cancel() const {
  if (state_->cancellable) state_->Finish(ErrCanceled);
}

void Context::CancelWith(const Error& cause) const {
  if (state_->cancellable) state_->Finish(cause);
}

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->err.has_value(); });
}

bool Context::WaitUntil(TimePoint t) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, t, [&] { return state_->err.has_value(); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

}  // namespace tarno::base
