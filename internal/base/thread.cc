/*
 * Starts POSIX threads, handing each task over as a heap-allocated std::function that the new
 * thread deletes after running it. The joinable_ flag tracks who still owes the join: a move
 * passes it on, Join clears it.
 */
#include "internal/base/thread.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

namespace tarno::base {

namespace {

void* RunFunction(void* arg) {
  // Captured objects are destroyed here, on the new thread, before Join can return.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

class PosixThreads final : public ThreadStarter {
 public:
  Result<Thread> Start(size_t stack_size, std::function<void()> fn) override {
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) {
      return Failf("start thread: {}", std::strerror(rc));
    }
    if (stack_size > 0) {
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      size_t size = std::max<size_t>(stack_size, PTHREAD_STACK_MIN);
      // Rounds up to whole pages: with 4096-byte pages, 102401 becomes 26 pages, 106496 bytes.
      size = (size + page - 1) / page * page;
      if (int rc = ::pthread_attr_setstacksize(&attr, size); rc != 0) {
        ::pthread_attr_destroy(&attr);
        return Failf("start thread: stack size {}: {}", size, std::strerror(rc));
      }
    }
    // Stays owned here until pthread_create succeeds, so a failed start destroys the task unrun.
    auto owned = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_t handle;
    const int rc = ::pthread_create(&handle, &attr, RunFunction, owned.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return Failf("start thread: {}", std::strerror(rc));
    owned.release();  // the thread owns it now
    return Thread(handle);
  }
};

}  // namespace

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // Overwriting the handle would leave the running thread with nobody to join it.
    if (joinable_) std::terminate();
    handle_ = o.handle_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) std::terminate();
}

void Thread::Join() {
  ::pthread_join(handle_, nullptr);
  joinable_ = false;
}

ThreadStarter& SystemThreads() {
  static PosixThreads threads;
  return threads;
}

}  // namespace tarno::base
