// Duplicate-call suppression: concurrent calls under one key share one run.
//
// The first caller of a key starts the run on a thread of its own, under that caller's
// context; later callers of the same key join it. Each caller waits for whichever comes
// first, the run's result or the end of its own context: on its own cancellation it
// returns that context's error at once and the run goes on for the others (it still runs
// under the first caller's context, so the first caller's cancellation reaches it). The key
// is forgotten the moment the run ends, before its result is handed out, so a later call
// starts a new run. An exception thrown by the run becomes its error.
//
//   singleflight::Group<std::string> fetching;
//   auto path = fetching.Do(ctx, sha, [&](const base::Context& run_ctx) { return Fill(run_ctx); });
//
// Thread-safety: Do and Waiting are safe for concurrent use. The destructor waits for every
// run still under way; no Do may be in progress or start once destruction has begun.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::singleflight {

template <typename T>
class Group {
 public:
  using Fn = std::function<base::Result<T>(const base::Context& ctx)>;

  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  ~Group() {
    std::map<std::thread::id, std::thread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
      finished_.clear();
    }
    for (auto& [id, t] : threads) t.join();
  }

  // Joins the run under `key`, or starts fn(ctx) as that run when none is under way. Returns
  // the run's result, or ctx's error as soon as ctx ends first.
  base::Result<T> Do(const base::Context& ctx, const std::string& key, Fn fn) {
    std::shared_ptr<Call> call;
    std::vector<std::thread> reaped;
    {
      std::lock_guard lk(mu_);
      reaped = ReapLocked();
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        call = it->second;
      } else {
        call = std::make_shared<Call>();
        calls_.emplace(key, call);
        try {
          std::thread t([this, key, call, ctx, fn = std::move(fn)] { Run(key, call, ctx, fn); });
          const std::thread::id id = t.get_id();
          threads_.emplace(id, std::move(t));
        } catch (...) {
          calls_.erase(key);
          return base::Fail(base::Error::Wrap("start run", base::ExceptionError(std::current_exception())));
        }
      }
      ++call->waiting;
    }
    for (auto& t : reaped) t.join();

    auto reg = ctx.OnDone([call] {
      std::lock_guard lk(call->mu);
      call->cv.notify_all();
    });
    std::unique_lock lk(call->mu);
    call->cv.wait(lk, [&] { return call->result.has_value() || ctx.Done(); });
    {
      std::lock_guard glk(mu_);
      --call->waiting;
    }
    if (call->result) return *call->result;
    return base::Fail(*ctx.Err());
  }

  // How many callers are waiting on the run under `key` now; 0 when none is under way.
  size_t Waiting(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiting;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<T>> result;  // set once, under mu
    size_t waiting = 0;                     // guarded by the group's mu_
  };

  void Run(const std::string& key, const std::shared_ptr<Call>& call, const base::Context& ctx,
           const Fn& fn) {
    std::optional<base::Result<T>> res;
    try {
      res.emplace(fn(ctx));
    } catch (...) {
      res.emplace(base::Fail(base::ExceptionError(std::current_exception())));
    }
    {
      // Forgotten first: a caller that sees the result must not find the key still taken.
      std::lock_guard lk(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end() && it->second == call) calls_.erase(it);
      finished_.push_back(std::this_thread::get_id());
    }
    {
      std::lock_guard lk(call->mu);
      call->result = std::move(res);
    }
    call->cv.notify_all();
  }

  // Threads whose run has ended; joined by the caller outside the lock (each is at most a
  // few instructions from its end).
  std::vector<std::thread> ReapLocked() {
    std::vector<std::thread> out;
    for (const std::thread::id& id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
    return out;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // runs under way
  std::map<std::thread::id, std::thread> threads_;      // not yet joined
  std::vector<std::thread::id> finished_;               // runs that ended, to join
};

}  // namespace tarno::singleflight
