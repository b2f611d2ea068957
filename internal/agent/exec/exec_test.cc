#include "internal/agent/exec/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace tarno::agent::exec {
namespace {

using namespace std::chrono_literals;

Output Sh(const base::Context& ctx, const std::string& script) {
  return HostRunner()(ctx, "sh", {"-c", script});
}

TEST(HostRunner, CombinesOutputAndReportsExitStatus) {
  struct Case {
    std::string script;
    std::string text;
    std::string err;  // empty: success
  } cases[] = {
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", ""},
      {"printf partial; exit 3", "partial", "exit status 3"},
      {"kill -TERM $$", "", "signal: terminated"},
  };
  for (const auto& c : cases) {
    Output o = Sh(base::Context::Background(), c.script);
    EXPECT_EQ(o.text, c.text) << c.script;
    if (c.err.empty()) {
      EXPECT_TRUE(o.status.has_value()) << c.script << ": " << o.status.error().Text();
    } else {
      ASSERT_FALSE(o.status.has_value()) << c.script;
      EXPECT_EQ(o.status.error().Text(), c.err);
    }
  }
}

TEST(HostRunner, MissingProgramFailsToStart) {
  Output o = HostRunner()(base::Context::Background(), "tarno-no-such-program-xyz", {});
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().Text().rfind("exec \"tarno-no-such-program-xyz\": ", 0), 0u)
      << o.status.error().Text();
}

TEST(HostRunner, ContextEndKillsTheChild) {
  auto ctx = base::Context::Background().WithCancel();
  std::jthread canceler([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The child closes its output first, so only the context can end the wait.
  Output o = Sh(ctx, "echo started; exec >/dev/null 2>&1; sleep 30");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(o.text, "started\n");
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().Text(), "signal: killed");
}

// Descriptors the test process itself inherited without close-on-exec (from whatever
// started it); the child sees those too, and nothing else of ours.
std::set<int> InheritedFds() {
  std::set<int> fds = {0, 1, 2};
  for (int fd = 3; fd < 1024; fd++) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

std::set<int> ParseFds(const std::string& line) {
  std::set<int> fds;
  std::istringstream in(line);
  int fd;
  while (in >> fd) fds.insert(fd);
  return fds;
}

uint64_t SigMask(const std::string& status, const std::string& key) {
  auto at = status.find(key + ":\t");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

TEST(HostRunner, ChildGetsCleanStdinSignalsAndDescriptors) {
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  std::set<int> inherited = InheritedFds();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  Output o = Sh(base::Context::Background(),
                "cat; ls /proc/self/fd | sort -n | tr '\\n' ' '; echo;"
                "grep -E '^Sig(Blk|Ign)' /proc/self/status");

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(probe);

  ASSERT_TRUE(o.status.has_value()) << o.text;
  // cat returned at once (stdin is /dev/null); ls saw what the test inherited and its own
  // directory descriptor, nothing of ours.
  std::set<int> seen = ParseFds(o.text.substr(0, o.text.find('\n')));
  std::vector<int> extra;
  std::set_difference(seen.begin(), seen.end(), inherited.begin(), inherited.end(),
                      std::back_inserter(extra));
  EXPECT_EQ(extra.size(), 1u) << o.text;
  EXPECT_TRUE(std::includes(seen.begin(), seen.end(), inherited.begin(), inherited.end()));
  uint64_t bit = [](int sig) { return 1ull << (sig - 1); }(SIGTERM);
  EXPECT_EQ(SigMask(o.text, "SigBlk") & bit, 0u) << o.text;
  bit = 1ull << (SIGPIPE - 1);
  EXPECT_EQ(SigMask(o.text, "SigIgn") & bit, 0u) << o.text;
}

}  // namespace
}  // namespace tarno::agent::exec
