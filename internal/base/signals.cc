/*
 * Turns signals into ordinary function calls on one dedicated thread. BlockSignals has to run
 * first; Start then opens a signalfd and an eventfd and launches the thread, whose Loop reads
 * signals and passes each to Dispatch. Dispatch calls the matching callbacks in subscription
 * order. Subscriptions reach the shared state through a weak pointer, so they may outlive the
 * dispatcher. ExitProcess and RestoreChildSignals are independent helpers for leaving the process
 * and for undoing the signal set-up.
 */
#include "internal/base/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarno::base {

namespace detail {

struct DispatcherState {
  using Callback = std::function<void(int)>;
  struct Entry {
    int signo;
    std::shared_ptr<Callback> fn;  // shared so that removal never destroys a running call
  };

  int signal_fd = -1;
  int wake_fd = -1;  // eventfd written by Stop
  std::jthread thread;

  // Guards the fields below it. It is never held while a callback runs.
  std::mutex mu;
  std::condition_variable idle;    // signalled whenever `running` goes back to 0
  std::map<uint64_t, Entry> subs;  // ordered by id, i.e. by subscription order
  // Starts at 1 because 0 means "none", both in `running` and in an empty Subscription.
  uint64_t next_id = 1;
  uint64_t running = 0;  // id of the callback being called, 0 when none
  std::thread::id loop_thread;

  // A descriptor still at -1 was never opened, so this also cleans up after a Start that failed
  // halfway.
  ~DispatcherState() {
    if (signal_fd >= 0) close(signal_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  // When this returns on another thread, the callback is not running and will not be called again.
  // The caller must not hold a lock that the callback needs, or the wait below never ends.
  void Unsubscribe(uint64_t id) {
    std::unique_lock lock(mu);
    subs.erase(id);
    // A callback that removes itself must not wait for itself.
    if (std::this_thread::get_id() == loop_thread) return;
    idle.wait(lock, [&] { return running != id; });
  }

  void Dispatch(int signo) {
    // Works on a copy so that callbacks can subscribe and unsubscribe without deadlock. One added
    // during this round is first called for the next signal.
    std::vector<std::pair<uint64_t, std::shared_ptr<Callback>>> targets;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, e] : subs) {
        if (e.signo == signo) targets.emplace_back(id, e.fn);
      }
    }
    for (auto& [id, fn] : targets) {
      {
        std::lock_guard lock(mu);
        // Checking and setting `running` under one lock leaves no gap: Unsubscribe either removes
        // the entry before this test or sees the id and waits.
        if (!subs.contains(id)) continue;  // removed by an earlier callback
        running = id;
      }
      (*fn)(signo);
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      idle.notify_all();
    }
  }

  void Loop() {
    {
      std::lock_guard lock(mu);
      loop_thread = std::this_thread::get_id();
    }
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
        std::perror("fatal: signal dispatcher: poll");
        std::abort();
      }
      // Tested before the signals, so a stop wins over signals that have not been read yet.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info[8];
      for (;;) {
        // One read returns up to 8 whole records; with two signals waiting, the division below
        // gives 2. The outer loop repeats until nothing is left.
        const ssize_t n = read(signal_fd, info, sizeof info);
        if (n <= 0) break;  // EAGAIN: drained (the descriptor is non-blocking)
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; ++i) {
          Dispatch(static_cast<int>(info[i].ssi_signo));
        }
      }
    }
  }
};

}  // namespace detail

namespace {

sigset_t DispatchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kDispatchedSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

// Call before other threads start, since they inherit this mask. A thread with these signals
// unblocked could receive one directly, and it would never reach the signalfd.
void BlockSignals() {
  const sigset_t set = DispatchedSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

// _Exit runs no destructors or atexit handlers and flushes nothing, so buffered output is written
// first. The C++ streams go before fflush because they may pass their text on to stdio.
void ExitProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// Ignored signals and the mask survive exec, so a new program would otherwise start with SIGPIPE
// ignored and the dispatched signals blocked.
void RestoreChildSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    // The kernel does not allow the action of these two to be changed.
    if (s == SIGKILL || s == SIGSTOP) continue;
    sigaction(s, &sa, nullptr);  // fails harmlessly for signals the C library reserves
  }
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
}

Result<std::unique_ptr<SignalDispatcher>> SignalDispatcher::Start() {
  sigset_t current;
  // With a null set this changes nothing and only reads the calling thread's mask, which the
  // dispatcher thread will inherit.
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  for (int s : kDispatchedSignals) {
    if (sigismember(&current, s) != 1) {
      return Fail("start signal dispatcher: signals are not blocked (BlockSignals must run first)");
    }
  }
  auto state = std::make_shared<detail::DispatcherState>();
  const sigset_t set = DispatchedSet();
  state->signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (state->signal_fd < 0) return Fail(ErrnoError("start signal dispatcher: signalfd", errno));
  state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return Fail(ErrnoError("start signal dispatcher: eventfd", errno));
  // The raw pointer stays valid because the destructor joins the thread before it lets go of the
  // state.
  state->thread = std::jthread([s = state.get()] { s->Loop(); });
  return std::unique_ptr<SignalDispatcher>(new SignalDispatcher(std::move(state)));
}

SignalDispatcher::SignalDispatcher(std::shared_ptr<detail::DispatcherState> s)
    : state_(std::move(s)) {}

SignalDispatcher::~SignalDispatcher() { Stop(); }

// Waits for a callback in progress to finish, so it must not be called from one: a thread cannot
// join itself. A second call finds nothing to join and returns.
void SignalDispatcher::Stop() {
  if (!state_->thread.joinable()) return;
  const uint64_t one = 1;
  // Loop never reads the eventfd, so this one write keeps it readable until the thread sees it.
  while (write(state_->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  state_->thread.join();
}

SignalDispatcher::Subscription SignalDispatcher::Subscribe(int signo, std::function<void(int)> fn) {
  bool known = false;
  for (int s : kDispatchedSignals) known = known || s == signo;
  // An undispatched signal would never arrive, so asking for one is treated as a programming error
  // and ends the process.
  if (!known) {
    std::fprintf(stderr, "fatal: SignalDispatcher::Subscribe: signal %d is not dispatched\n",
                 signo);
    std::abort();
  }
  std::lock_guard lock(state_->mu);
  const uint64_t id = state_->next_id++;
  state_->subs.emplace(
      id, detail::DispatcherState::Entry{
              signo, std::make_shared<detail::DispatcherState::Callback>(std::move(fn))});
  return Subscription(state_, id);
}

SignalDispatcher::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

SignalDispatcher::Subscription& SignalDispatcher::Subscription::operator=(
    Subscription&& o) noexcept {
  if (this != &o) {
    // Must come before the id is overwritten, or the old callback would stay subscribed with no
    // handle left to remove it.
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void SignalDispatcher::Subscription::Reset() {
  if (id_ == 0) return;
  // The lock fails once the dispatcher's state is gone, and then there is nothing to remove.
  if (auto s = state_.lock()) s->Unsubscribe(id_);
  state_.reset();
  id_ = 0;
}

}  // namespace tarno::base
