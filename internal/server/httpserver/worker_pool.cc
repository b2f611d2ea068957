#include "internal/server/httpserver/worker_pool.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "internal/base/log.h"

namespace tarno::server::httpserver {

void WorkerPool::Signal::Release() {
  // Notified under the lock: once woken, the thread may end and its Signal go.
  std::lock_guard lk(mu_);
  set_ = true;
  cv_.notify_one();
}

void WorkerPool::Signal::Acquire() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return set_; });
  set_ = false;
}

bool WorkerPool::Signal::TryAcquireFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, d, [&] { return set_; })) return false;
  set_ = false;
  return true;
}

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads,
                       std::chrono::milliseconds idle_keep)
    : min_threads_(min_threads), max_threads_(std::max<size_t>(1, max_threads)),
      idle_keep_(idle_keep) {
  // The threads kept at the least start idle now rather than with the first bursts, so
  // that the pool's size at rest is the same whatever ran before.
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < std::min(min_threads_, max_threads_); ++i) {
    auto w = std::make_unique<Worker>();
    Worker* idle = w.get();
    ++live_;
    idle_.push_back(idle);
    workers_.push_back(std::move(w));
    idle->thread = std::thread([this, idle] { Run(idle, /*waiting=*/true); });
  }
}

WorkerPool::~WorkerPool() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    idle.swap(idle_);
  }
  for (Worker* w : idle) w->wake.Release();  // no task: stop
  std::vector<std::unique_ptr<Worker>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(workers_);
  }
  for (auto& w : all) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void WorkerPool::Reap() {
  std::vector<std::unique_ptr<Worker>> done;
  {
    std::lock_guard lk(mu_);
    if (finished_ == 0) return;
    auto it = std::stable_partition(workers_.begin(), workers_.end(),
                                    [](const auto& w) { return !w->done; });
    for (auto j = it; j != workers_.end(); ++j) done.push_back(std::move(*j));
    workers_.erase(it, workers_.end());
    finished_ = 0;
  }
  for (auto& w : done) w->thread.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  Reap();
  Worker* target = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      target = idle_.back();
      idle_.pop_back();
      target->task = std::move(task);
    } else if (live_ < max_threads_ && !stop_) {
      auto w = std::make_unique<Worker>();
      w->task = std::move(task);
      target = w.get();
      ++live_;
      workers_.push_back(std::move(w));
      // Started under the lock so that the destructor finds it joinable.
      target->thread = std::thread([this, target] { Run(target, /*waiting=*/false); });
      return;
    } else {
      queue_.push_back(std::move(task));
      return;
    }
  }
  target->wake.Release();
}

void WorkerPool::RunTask(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    LogTaskFailure(e.what());
  } catch (...) {
    LogTaskFailure("unknown exception");
  }
}

void WorkerPool::LogTaskFailure(std::string_view what) noexcept {
  try {
    base::LogError("http worker task threw", {{"err", what}});
  } catch (...) {
  }
}

void WorkerPool::Run(Worker* self, bool waiting) {
  std::function<void()> task;
  bool retired = false;  // counted out of live_ already
  if (!waiting) {
    std::lock_guard lk(mu_);
    task = std::move(self->task);
  }
  for (;;) {
    if (!waiting) {
      if (task) {
        RunTask(task);
        task = nullptr;
      }
      std::lock_guard lk(mu_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        continue;
      }
      if (stop_) break;
      idle_.push_back(self);
    }
    waiting = false;
    bool woke = self->wake.TryAcquireFor(idle_keep_);
    while (!woke) {
      std::unique_lock lk(mu_);
      auto it = std::find(idle_.begin(), idle_.end(), self);
      if (it == idle_.end()) {
        // Taken off the stack by Submit or the destructor: its wake-up is on the way.
        lk.unlock();
        self->wake.Acquire();
        woke = true;
      } else if (live_ > min_threads_) {
        // Counted out now, under the lock that saw the count: idle threads timing out
        // together must not all retire past the minimum.
        idle_.erase(it);
        --live_;
        retired = true;
        break;
      } else {
        lk.unlock();
        woke = self->wake.TryAcquireFor(idle_keep_);
      }
    }
    if (retired) break;
    {
      std::lock_guard lk(mu_);
      task = std::move(self->task);
    }
    if (!task) break;  // the destructor's stop
  }
  std::lock_guard lk(mu_);
  if (!retired) --live_;
  self->done = true;
  ++finished_;
}

size_t WorkerPool::Live() {
  std::lock_guard lk(mu_);
  return live_;
}

}  // namespace tarno::server::httpserver
