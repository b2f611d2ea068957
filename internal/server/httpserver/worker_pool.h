// The threads handlers run on (internal to this package).
//
// A task starts at once on an idle thread, or on a new one while fewer than `max_threads`
// exist; beyond that it waits in a queue. Threads idle for `idle_keep` end, down to
// `min_threads`, which start idle with the pool. Handlers may block for as long as a
// stream lasts, so the pool grows instead of queueing work behind them.
//
// Idle threads wait each on a signal of its own, on a stack: a task goes straight to the
// thread that went idle last (its cache is warm) and wakes that one thread only. The
// pool's lock is a plain mutex held for a few instructions, and an idle thread sleeps at
// once: spinning (and yielding) cost more CPU under contention than it ever saved; the
// standard semaphore's timed wait spins and yields first, hence a signal of our own.
//
// A task that throws is logged and the thread goes on: nothing leaves a worker.
//
// Thread-safety: Submit is safe from any thread. The destructor runs the tasks still queued,
// then joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string_view>
#include <thread>
#include <vector>

namespace tarno::server::httpserver {

class WorkerPool {
 public:
  WorkerPool(size_t min_threads, size_t max_threads,
             std::chrono::milliseconds idle_keep = std::chrono::seconds(60));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

  // Threads that have not returned yet (busy or idle).
  size_t Live();

 private:
  // A wake-up for one thread, waited for without spinning.
  class Signal {
   public:
    void Release();
    void Acquire();
    // False when `d` passed without a Release.
    bool TryAcquireFor(std::chrono::milliseconds d);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
  };

  struct Worker {
    Signal wake;
    std::function<void()> task;  // handed over with `wake`; empty means "stop"
    std::thread thread;
    bool done = false;           // returned from Run; may be joined
  };

  // A thread's life; `waiting`: it starts on the idle stack, waiting for a task.
  void Run(Worker* self, bool waiting);
  static void RunTask(const std::function<void()>& task) noexcept;
  static void LogTaskFailure(std::string_view what) noexcept;
  void Reap();  // joins threads that have returned; REQUIRES mu_ not held

  const size_t min_threads_;
  const size_t max_threads_;
  const std::chrono::milliseconds idle_keep_;
  std::mutex mu_;
  std::vector<Worker*> idle_;  // most recently idle last
  std::deque<std::function<void()>> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t live_ = 0;            // threads not yet returned
  size_t finished_ = 0;        // returned, not yet joined
  bool stop_ = false;
};

}  // namespace tarno::server::httpserver
