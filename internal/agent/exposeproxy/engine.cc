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
    : work_(asio::make_work_guard(ioc_)),
      addr_(std::move(addr)),
      opts_(std::move(opts)),
      log_(opts_.logger != nullptr ? opts_.logger : &base::Log()),
      pool_(static_cast<size_t>(std::max(1, opts_.lookup_threads))) {
  const int n = IOThreads(opts_.io_threads);
  for (int i = 0; i < n; ++i) io_threads_.emplace_back([this] { RunIO(); });
}

Engine::~Engine() {
  work_.reset();
  ioc_.stop();
  for (auto& t : io_threads_) t.join();
  pool_.stop();
  pool_.join();
}

// One I/O thread. splice(2) into a socket whose peer has gone raises SIGPIPE on the calling
// thread, with no flag to prevent it; blocked here, it stays pending on this thread and the
// call fails with EPIPE, so a vanished client can never end the process.
void Engine::RunIO() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      log_->Error("exposure proxy i/o thread caught an exception", {{"err", e.what()}});
    } catch (...) {
      log_->Error("exposure proxy i/o thread caught an exception", {{"err", "unknown exception"}});
    }
  }
}

void Engine::RunSync(const Strand& strand, std::function<void()> fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(strand, [&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

}  // namespace tarno::agent::exposeproxy::detail
