// A group of threads that belong to one owner and end before it does.
//
// Go starts a task on a thread of its own; Wait joins every task of the group, those started
// while it waits included. A task's thread is joined, not detached, so once Wait has
// returned no thread of the group is left running and nothing it captured is touched
// again. Finished tasks are joined by the next Go as well, so a long-lived group (one task
// per connection, say) holds only the threads still running.
//
// The group does not stop its tasks: the owner ends them first (cancels their Context,
// closes what they block on) and then calls Wait.
//
// Threads come from a ThreadStarter with the group's stack size (by default the system's
// threads and stack). TryGo reports a thread that could not be made; Go treats it as the
// end of the process, as std::thread does, which suits tasks started once at start-up.
//
// Thread-safety: Go, Wait and Running are safe for concurrent use, from a task of the group
// too (but Wait from one of its own tasks would wait for itself). Not copyable or movable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/thread.h"

namespace tarno::base {

class TaskGroup {
 public:
  TaskGroup() : TaskGroup(SystemThreads(), 0) {}
  // Tasks run on threads of `starter` with `stack_size` bytes of stack (0: the default).
  // `starter` must outlive the group.
  TaskGroup(ThreadStarter& starter, size_t stack_size)
      : starter_(starter), stack_size_(stack_size) {}
  // Waits for every task.
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a new thread of the group; throws std::system_error when no thread can
  // be made.
  void Go(std::function<void()> task);
  // Runs `task` on a new thread of the group, or fails with the starter's error when no
  // thread can be made (`task` is then destroyed without having run).
  Status TryGo(std::function<void()> task);

  // Returns once every task has returned and its thread has been joined.
  void Wait();

  // Tasks started and not yet joined.
  size_t Running() const;

 private:
  // Joins the threads of tasks that have finished; returns with `lk` held again.
  void Reap(std::unique_lock<std::mutex>& lk);

  ThreadStarter& starter_;
  const size_t stack_size_;
  mutable std::mutex mu_;  // guards the fields below; never held across a join
  std::condition_variable finished_cv_;
  std::map<uint64_t, Thread> threads_;
  std::vector<uint64_t> finished_;
  size_t joining_ = 0;  // threads taken out of threads_ and being joined
  uint64_t next_id_ = 0;
};

}  // namespace tarno::base
