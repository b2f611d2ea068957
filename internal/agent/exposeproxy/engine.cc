#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <exception>
#include <future>

#include "internal/agent/exposeproxy/internal.h"

namespace tarno::agent::exposeproxy::detail {
namespace {

int IOThreads(int wanted) {
  if (wanted > 0) return wanted;
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp(hw / 2, 2u, 4u));
}

}  // namespace

Engine::Engine(AddrLookup addr, Options opts)
    : addr_(std::move(addr)),
      opts_(std::move(opts)),
      log_(opts_.logger != nullptr ? opts_.logger : &base::Log()),
      lookups_(std::max(1, opts_.lookup_threads)),
      lookups_work_(asio::make_work_guard(lookups_)) {
  const int n = IOThreads(opts_.io_threads);
  for (int i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));  // one thread runs each
    work_.push_back(asio::make_work_guard(*loops_.back()));
  }
  for (auto& l : loops_) io_threads_.emplace_back([this, ctx = l.get()] { RunIO(*ctx); });
  for (int i = 0; i < std::max(1, opts_.lookup_threads); ++i) {
    lookup_threads_.emplace_back([this] { RunIO(lookups_); });
  }
}

Engine::~Engine() {
  work_.clear();
  for (auto& l : loops_) l->stop();
  for (auto& t : io_threads_) t.join();
  lookups_work_.reset();
  lookups_.stop();
  for (auto& t : lookup_threads_) t.join();
}

Executor Engine::Next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

std::string Engine::Addr(const std::string& vm_id) const {
  try {
    return addr_(vm_id);
  } catch (...) {
    return "";
  }
}

// One I/O or lookup thread. splice(2) into a socket whose peer has gone raises SIGPIPE on the calling
// thread, with no flag to prevent it; blocked here, it stays pending on this thread and the
// call fails with EPIPE, so a vanished client can never end the process.
void Engine::RunIO(asio::io_context& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      log_->Error("exposure proxy i/o thread caught an exception", {{"err", e.what()}});
    } catch (...) {
      log_->Error("exposure proxy i/o thread caught an exception", {{"err", "unknown exception"}});
    }
  }
}

void Engine::RunSync(const asio::any_io_executor& ex, std::function<void()> fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(ex, [&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

}  // namespace tarno::agent::exposeproxy::detail
