#include "internal/server/syncsvc/pushers.h"

#include <utility>

namespace tarno::server::syncsvc {

PushWorkers::PushWorkers(base::ThreadStarter& threads, size_t stack_size, size_t max_idle)
    : max_idle_(max_idle), group_(threads, stack_size) {}

PushWorkers::~PushWorkers() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  group_.Wait();
}

size_t PushWorkers::Workers() const {
  std::lock_guard lk(mu_);
  return workers_;
}

base::Status PushWorkers::Run(std::function<void()> job) {
  std::unique_lock lk(mu_);
  if (jobs_.size() < idle_) {
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return {};
  }
  auto started = Start(lk, job);
  if (started || workers_ == 0) return started;
  // Out of threads, but busy workers will come back for it.
  jobs_.push_back(std::move(job));
  return {};
}

base::Status PushWorkers::Start(std::unique_lock<std::mutex>& lk, std::function<void()> job) {
  ++workers_;
  lk.unlock();
  auto started = group_.TryGo([this, job = std::move(job)]() mutable { Work(std::move(job)); });
  lk.lock();
  if (!started) --workers_;
  return started;
}

void PushWorkers::Work(std::function<void()> job) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (job) {
      // Nobody is left to take the next job at once: make a worker for it now, so that a
      // job that blocks (a slow agent's write) holds back no other session. Failing that,
      // jobs queue for the workers there are.
      if (idle_ == 0 && !stop_) (void)Start(lk, nullptr);
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
    if (stop_ || idle_ >= max_idle_) break;
    ++idle_;
    cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) break;  // stopping
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  --workers_;
}

}  // namespace tarno::server::syncsvc
