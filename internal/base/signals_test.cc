#include "internal/base/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarno::base {
namespace {

using namespace std::chrono_literals;

// Signal tests need a process whose threads all block the dispatched signals, as main
// arranges it. Each runs in a fresh child process (gtest's death-test machinery re-executes
// this binary); the child reports a failed check on stderr and with exit status 1, and
// reaching the end prints a marker and exits 0.
class SignalsDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    ExitProcess(1);
  }
}

// Records callback calls and lets the test wait for them with a deadline.
class Recorder {
 public:
  struct Call {
    int signo;
    std::thread::id thread;
    int tag;
  };
  std::function<void(int)> Callback(int tag = 0) {
    return [this, tag](int signo) {
      std::lock_guard lock(mu_);
      calls_.push_back({signo, std::this_thread::get_id(), tag});
      cv_.notify_all();
    };
  }
  // Waits until at least `n` calls were recorded; false after 10 s.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

bool Pending(int signo) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, signo) == 1;
}

[[noreturn]] void StartRefusesWhenSignalsAreNotBlockedScenario() {
  auto d = SignalDispatcher::Start();
  Require(!d.has_value(), "Start fails without BlockSignals");
  std::fprintf(stderr, "%s\n", d.error().c_str());
  ExitProcess(0);
}

TEST_F(SignalsDeathTest, StartRefusesWhenSignalsAreNotBlocked) {
  EXPECT_EXIT(StartRefusesWhenSignalsAreNotBlockedScenario(), testing::ExitedWithCode(0),
              "BlockSignals must run first");
}

[[noreturn]] void DeliversProcessSignalsOnTheDispatcherThreadScenario() {
  BlockSignals();
  auto d = SignalDispatcher::Start();
  Require(d.has_value(), "Start");
  Recorder rec;
  auto usr = (*d)->Subscribe(SIGUSR1, rec.Callback());
  auto term = (*d)->Subscribe(SIGTERM, rec.Callback());
  auto intr = (*d)->Subscribe(SIGINT, rec.Callback());
  // A thread started after BlockSignals inherits the mask, so no signal can land
  // on it (which would end the process for all three).
  std::promise<void> done;
  std::jthread bystander([f = done.get_future()] { f.wait(); });
  for (int s : {SIGUSR1, SIGTERM, SIGINT}) {
    const size_t n = rec.Calls().size();
    kill(getpid(), s);
    Require(rec.WaitFor(n + 1), "callback ran");
  }
  done.set_value();
  const auto calls = rec.Calls();
  Require(calls.size() == 3, "one call per signal");
  Require(calls[0].signo == SIGUSR1 && calls[1].signo == SIGTERM && calls[2].signo == SIGINT,
          "signal numbers");
  for (const auto& c : calls) {
    Require(c.thread != std::this_thread::get_id(), "ran on the dispatcher thread");
    Require(c.thread == calls[0].thread, "always the same thread");
  }
  // A signal sent by another process arrives too.
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    kill(parent, SIGUSR1);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  Require(rec.WaitFor(4), "signal from another process");
  (*d)->Stop();
  std::fprintf(stderr, "delivered\n");
  ExitProcess(0);
}

TEST_F(SignalsDeathTest, DeliversProcessSignalsOnTheDispatcherThread) {
  EXPECT_EXIT(DeliversProcessSignalsOnTheDispatcherThreadScenario(), testing::ExitedWithCode(0),
              "delivered");
}

[[noreturn]] void SignalWithoutSubscriberIsDroppedAndProcessSurvivesScenario() {
  BlockSignals();
  // Blocked but not yet taken by anyone: stays pending, harmlessly.
  kill(getpid(), SIGUSR1);
  Require(Pending(SIGUSR1), "pending before the dispatcher starts");

  auto d = SignalDispatcher::Start();
  Require(d.has_value(), "Start");
  Recorder rec;
  auto term = (*d)->Subscribe(SIGTERM, rec.Callback(1));
  {
    auto usr = (*d)->Subscribe(SIGUSR1, rec.Callback(2));
    // The earlier pending SIGUSR1 reaches this subscriber (or merges with this one).
    kill(getpid(), SIGUSR1);
    Require(rec.WaitFor(1), "subscribed SIGUSR1 delivered");
  }
  const size_t before = rec.Calls().size();
  kill(getpid(), SIGUSR1);  // no subscriber any more
  kill(getpid(), SIGTERM);
  // Pending signals are taken lowest number first, so once SIGTERM's callback has
  // run, SIGUSR1 has been taken and dropped.
  Require(rec.WaitFor(before + 1), "SIGTERM delivered");
  const auto calls = rec.Calls();
  Require(calls.size() == before + 1, "nothing else called");
  Require(calls.back().signo == SIGTERM && calls.back().tag == 1, "SIGTERM callback");
  Require(!Pending(SIGUSR1), "dropped SIGUSR1 was consumed");

  // After Stop signals stay pending and still do no harm.
  (*d)->Stop();
  (*d)->Stop();  // idempotent
  kill(getpid(), SIGUSR1);
  Require(Pending(SIGUSR1), "pending after Stop");
  std::fprintf(stderr, "survived\n");
  ExitProcess(0);
}

TEST_F(SignalsDeathTest, SignalWithoutSubscriberIsDroppedAndProcessSurvives) {
  EXPECT_EXIT(SignalWithoutSubscriberIsDroppedAndProcessSurvivesScenario(),
              testing::ExitedWithCode(0), "survived");
}

[[noreturn]] void CallbacksRunInOrderAndMayUnsubscribeScenario() {
  BlockSignals();
  auto d = SignalDispatcher::Start();
  Require(d.has_value(), "Start");
  Recorder rec;
  auto first = (*d)->Subscribe(SIGUSR1, rec.Callback(1));
  SignalDispatcher::Subscription second, third;
  auto second_cb = rec.Callback(2);
  second = (*d)->Subscribe(SIGUSR1, [&](int s) {
    second_cb(s);
    second.Reset();  // from the signal thread itself: must not wait for itself
    third.Reset();   // a later callback of the same round: must not run any more
  });
  third = (*d)->Subscribe(SIGUSR1, rec.Callback(3));
  auto fourth = (*d)->Subscribe(SIGUSR1, rec.Callback(4));
  rec.Calls();  // publishes the subscriptions above to the signal thread
  kill(getpid(), SIGUSR1);
  Require(rec.WaitFor(3), "first round");
  kill(getpid(), SIGUSR1);
  Require(rec.WaitFor(5), "second round");
  std::vector<int> tags;
  for (const auto& c : rec.Calls()) tags.push_back(c.tag);
  Require(tags == std::vector<int>({1, 2, 4, 1, 4}), "order and removal from a callback");
  std::fprintf(stderr, "ordered\n");
  ExitProcess(0);
}

TEST_F(SignalsDeathTest, CallbacksRunInOrderAndMayUnsubscribe) {
  EXPECT_EXIT(CallbacksRunInOrderAndMayUnsubscribeScenario(), testing::ExitedWithCode(0),
              "ordered");
}

[[noreturn]] void ResetWaitsForARunningCallbackScenario() {
  BlockSignals();
  auto d = SignalDispatcher::Start();
  Require(d.has_value(), "Start");
  std::promise<void> entered, release;
  auto entered_f = entered.get_future();
  auto release_f = release.get_future();
  std::atomic<bool> finished{false};
  auto sub = (*d)->Subscribe(SIGUSR1, [&](int) {
    entered.set_value();
    release_f.wait();
    finished = true;
  });
  kill(getpid(), SIGUSR1);
  Require(entered_f.wait_for(10s) == std::future_status::ready, "entered");

  std::promise<bool> reset_done;
  auto reset_result = reset_done.get_future();
  std::jthread resetter([&] {
    sub.Reset();
    reset_done.set_value(finished.load());
  });
  Require(reset_result.wait_for(200ms) == std::future_status::timeout,
          "Reset returned while the callback still ran");
  release.set_value();
  Require(reset_result.wait_for(10s) == std::future_status::ready, "Reset returned");
  Require(reset_result.get(), "callback had finished when Reset returned");

  // A subscription may outlive its dispatcher.
  auto late = (*d)->Subscribe(SIGTERM, [](int) {});
  d->reset();
  late.Reset();
  std::fprintf(stderr, "waited\n");
  ExitProcess(0);
}

TEST_F(SignalsDeathTest, ResetWaitsForARunningCallback) {
  EXPECT_EXIT(ResetWaitsForARunningCallbackScenario(), testing::ExitedWithCode(0), "waited");
}

[[noreturn]] void ExitProcessFlushesBufferedOutputScenario() {
  static char buf[4096];
  std::setvbuf(stderr, buf, _IOFBF, sizeof buf);  // fully buffered, as a file would be
  std::fputs("buffered-marker\n", stderr);
  ExitProcess(7);
}

TEST_F(SignalsDeathTest, ExitProcessFlushesBufferedOutput) {
  EXPECT_EXIT(ExitProcessFlushesBufferedOutputScenario(), testing::ExitedWithCode(7),
              "buffered-marker");
}

// Runs /bin/cat /proc/self/status in a child that first ignores SIGPIPE and blocks
// SIGUSR1 (as our programs do), optionally restoring defaults before exec; returns the
// SigBlk and SigIgn masks the new program started with.
std::pair<uint64_t, uint64_t> ChildSignalMasks(bool restore) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    if (restore) RestoreChildSignals();
    dup2(fds[1], STDOUT_FILENO);
    const char* argv[] = {"cat", "/proc/self/status", nullptr};
    execv("/bin/cat", const_cast<char**>(argv));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto field = [&](const std::string& name) -> uint64_t {
    const size_t at = out.find("\n" + name + ":");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << name << " in " << out;
      return 0;
    }
    return std::stoull(out.substr(at + name.size() + 2), nullptr, 16);
  };
  return {field("SigBlk"), field("SigIgn")};
}

TEST(RestoreChildSignals, ChildStartsWithDefaultsAndEmptyMask) {
  const uint64_t usr1_bit = 1ull << (SIGUSR1 - 1), pipe_bit = 1ull << (SIGPIPE - 1);
  struct Case {
    bool restore;
    bool usr1_blocked, pipe_ignored;
  };
  for (const Case c : {Case{false, true, true}, Case{true, false, false}}) {
    const auto [blocked, ignored] = ChildSignalMasks(c.restore);
    EXPECT_EQ((blocked & usr1_bit) != 0, c.usr1_blocked) << c.restore;
    EXPECT_EQ((ignored & pipe_bit) != 0, c.pipe_ignored) << c.restore;
    if (c.restore) {
      EXPECT_EQ(blocked, 0u);
      EXPECT_EQ(ignored, 0u);
    }
  }
}

}  // namespace
}  // namespace tarno::base
