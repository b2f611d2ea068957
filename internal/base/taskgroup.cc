#include "internal/base/taskgroup.h"

#include <system_error>
#include <utility>

namespace tarno::base {

void TaskGroup::Go(std::function<void()> task) {
  if (auto st = TryGo(std::move(task)); !st) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            st.error().Text());
  }
}

Status TaskGroup::TryGo(std::function<void()> task) {
  std::unique_lock lk(mu_);
  Reap(lk);
  const uint64_t id = next_id_;
  // Started under the lock, so the task's last step (which takes it) finds its thread in
  // the table.
  auto started = starter_.Start(stack_size_, [this, id, task = std::move(task)] {
    task();
    std::lock_guard done(mu_);
    finished_.push_back(id);
    finished_cv_.notify_all();
  });
  if (!started) return Fail(started.error());
  ++next_id_;
  threads_.emplace(id, std::move(*started));
  return {};
}

void TaskGroup::Wait() {
  std::unique_lock lk(mu_);
  for (;;) {
    Reap(lk);
    if (threads_.empty() && joining_ == 0) return;
    finished_cv_.wait(lk, [&] { return !finished_.empty() || (threads_.empty() && joining_ == 0); });
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return threads_.size() + joining_;
}

void TaskGroup::Reap(std::unique_lock<std::mutex>& lk) {
  std::vector<Thread> done;
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  if (done.empty()) return;
  // Joining waits for the thread to leave its last step, which needs the lock. Meanwhile
  // the threads count as joining, so a concurrent Wait does not return before them.
  joining_ += done.size();
  lk.unlock();
  for (auto& t : done) t.Join();
  lk.lock();
  joining_ -= done.size();
  finished_cv_.notify_all();
}

}  // namespace tarno::base
