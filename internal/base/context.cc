#include "internal/base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace tarno::base {

namespace detail {
// Where a context waits in the deadline watcher's queues: its deadline, then a number that
// tells apart contexts with the same deadline in its shard.
struct DeadlineKey {
  Context::TimePoint due;
  uint64_t seq;
  size_t shard;
  bool operator<(const DeadlineKey& o) const { return due != o.due ? due < o.due : seq < o.seq; }
};
}  // namespace detail

namespace {
using detail::DeadlineKey;
void ForgetDeadline(const DeadlineKey& key);
}  // namespace

struct detail::ContextState {
  using TimePoint = Context::TimePoint;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;              // set once, when the context ends
  std::optional<TimePoint> deadline;     // earliest along the chain
  // What runs when the context ends: a callback, or (fn empty) ending a child with the same
  // error. A child's link is no callback of its own so that making a child allocates
  // nothing beyond its state.
  struct Callback {
    uint64_t id;
    std::function<void()> fn;
    std::weak_ptr<ContextState> child;
  };
  // Not yet run, in the order registered (ids ascend). Most contexts have one or two (a
  // child, a waiter's wake-up): they live inside the state.
  boost::container::small_vector<Callback, 2> callbacks;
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
      Callback cb;
      {
        std::lock_guard lk(mu);
        running = 0;
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running = it->id;
        cb = std::move(*it);
        callbacks.erase(it);
      }
      cv.notify_all();
      if (cb.fn) {
        cb.fn();
      } else if (auto child = cb.child.lock()) {
        child->Finish(e);
      }
    }
    cv.notify_all();
  }
};

namespace {

// One thread for the whole process that ends contexts whose deadline has passed.
//
// The contexts wait in several queues, each under its own lock, and a thread queues its
// contexts in one of them: a server that makes a timed context per request on every I/O
// thread would otherwise have all of them take turns on one lock, twice a request (in,
// and out again when the request is done long before its deadline).
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // never destroyed: outlives all users
    return *w;
  }

  // Queues `s` to end at `t`; returns its key for Forget.
  DeadlineKey Add(Context::TimePoint t, std::weak_ptr<detail::ContextState> s) {
    thread_local const size_t mine = next_shard_.fetch_add(1) % kShards;
    Shard& sh = shards_[mine];
    DeadlineKey key;
    {
      std::lock_guard lk(sh.mu);
      key = DeadlineKey{t, sh.next++, mine};
      sh.queue.emplace(key, std::move(s));
    }
    // Only a deadline before the watcher's next look wakes it: requests that each make a
    // child with the same time-out would otherwise wake it once per request. Read after
    // the entry is in: a watcher that missed it in its look has told us so by now.
    if (t < wake_at_.load()) {
      std::lock_guard lk(mu_);
      if (t < wake_at_.load()) {
        wake_at_.store(t);
        cv_.notify_one();
      }
    }
    return key;
  }

  // Drops the entry of `key` if it is still queued.
  void Forget(const DeadlineKey& key) {
    Shard& sh = shards_[key.shard];
    std::lock_guard lk(sh.mu);
    sh.queue.erase(key);
  }

  size_t Pending() {
    size_t n = 0;
    for (Shard& sh : shards_) {
      std::lock_guard lk(sh.mu);
      n += sh.queue.size();
    }
    return n;
  }

 private:
  static constexpr size_t kShards = 16;

  struct alignas(64) Shard {
    std::mutex mu;
    std::map<DeadlineKey, std::weak_ptr<detail::ContextState>> queue;
    uint64_t next = 0;

    // Ends the contexts whose deadline has passed; returns the next deadline queued here.
    Context::TimePoint EndDue() {
      std::unique_lock lk(mu);
      while (!queue.empty()) {
        auto it = queue.begin();
        if (Context::Clock::now() < it->first.due) return it->first.due;
        auto weak = std::move(it->second);
        queue.erase(it);
        lk.unlock();
        if (auto s = weak.lock()) s->Finish(ErrDeadlineExceeded);
        lk.lock();
      }
      return Context::TimePoint::max();
    }
  };

  DeadlineWatcher() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    for (;;) {
      // Awake: from here on every new deadline is told to us, so none that goes into a
      // queue after we looked at it is missed.
      wake_at_.store(Context::TimePoint::max());
      Context::TimePoint next = Context::TimePoint::max();
      for (Shard& sh : shards_) next = std::min(next, sh.EndDue());
      std::unique_lock lk(mu_);
      const Context::TimePoint due = std::min(next, wake_at_.load());
      wake_at_.store(due);
      auto sooner = [&] { return wake_at_.load() < due; };
      if (due == Context::TimePoint::max()) {
        cv_.wait(lk, sooner);
      } else {
        cv_.wait_until(lk, due, sooner);
      }
    }
  }

  Shard shards_[kShards];
  std::atomic<size_t> next_shard_{0};
  std::mutex mu_;  // the watcher's sleep
  std::condition_variable cv_;
  // When the watcher looks at the queues next: the deadline it sleeps until, or max()
  // while it is awake (it takes note of every deadline added meanwhile) or has none.
  std::atomic<Context::TimePoint> wake_at_{Context::TimePoint::min()};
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
  auto it = std::find_if(s->callbacks.begin(), s->callbacks.end(),
                         [id](const auto& cb) { return cb.id == id; });
  if (it != s->callbacks.end()) {
    s->callbacks.erase(it);
    return;  // removed before it ran
  }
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
  {
    // A weak reference from the parent: the child owns the link, not the parent.
    std::unique_lock lk(state_->mu);
    if (state_->err) {
      Error e = *state_->err;
      lk.unlock();
      s->Finish(e);
    } else {
      uint64_t id = state_->next_id++;
      state_->callbacks.push_back({id, {}, s});
      s->parent_reg = Registration(state_, id);
    }
  }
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
      state_->callbacks.push_back({id, std::move(fn), {}});
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

}  // namespace tarno::base
