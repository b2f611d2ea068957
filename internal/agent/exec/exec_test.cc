#include "internal/agent/exec/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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

// The test's own state that must not reach a child: a descriptor without close-on-exec,
// SIGTERM blocked and SIGPIPE ignored. Undone at the end of the scope.
class LeakyParent {
 public:
  LeakyParent() {
    leaky_ = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  ~LeakyParent() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::signal(SIGPIPE, old_pipe_);
    ::close(leaky_);
  }
  int leaky() const { return leaky_; }

 private:
  int leaky_;
  sigset_t old_mask_;
  sighandler_t old_pipe_;
};

// What a child reports of itself: its descriptors (ls's own directory descriptor is 3),
// then its signal mask and ignored set.
constexpr char kSelfReport[] =
    "cat; ls /proc/self/fd | sort -n | tr '\\n' ' '; echo;"
    "grep -E '^Sig(Blk|Ign)' /proc/self/status";

void ExpectCleanChild(const std::string& text) {
  EXPECT_EQ(ParseFds(text.substr(0, text.find('\n'))), (std::set<int>{0, 1, 2, 3})) << text;
  EXPECT_EQ(SigMask(text, "SigBlk"), 0u) << text;
  // glibc's posix_spawn itself leaves its two internal signals (32 and 33) ignored in the
  // child; every signal a program can name starts with its default action.
  constexpr uint64_t kGlibcInternal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(SigMask(text, "SigIgn") & ~kGlibcInternal, 0u) << text;
}

TEST(HostRunner, ChildGetsCleanStdinSignalsAndDescriptors) {
  Output o;
  {
    LeakyParent parent;
    ASSERT_GE(parent.leaky(), 3);
    o = Sh(base::Context::Background(), kSelfReport);
  }
  ASSERT_TRUE(o.status.has_value()) << o.text;
  // cat returned at once (stdin is /dev/null); only the standard streams came along.
  ExpectCleanChild(o.text);
}

// A temporary file that a started child writes its output to.
class OutputFile {
 public:
  OutputFile() {
    char tmpl[] = "/tmp/tarno-exec-XXXXXX";
    fd_ = ::mkostemp(tmpl, O_CLOEXEC | O_APPEND);
    path_ = tmpl;
  }
  ~OutputFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string Read() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int fd_;
  std::string path_;
};

TEST(Start, ChildLeadsItsOwnSessionWithOnlyItsStandardStreams) {
  OutputFile out;
  base::Status st;
  pid_t pid = -1;
  {
    LeakyParent parent;
    auto child = Start("sh", {"-c", std::string("awk '{print $6}' /proc/$$/stat >&2;") +
                                          kSelfReport},
                       out.fd());
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    pid = child->Pid();
    st = child->Wait();
    EXPECT_EQ(child->Pid(), -1);
  }
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  std::string text = out.Read();
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, nl), std::to_string(pid)) << "session id";
  ExpectCleanChild(text.substr(nl + 1));
}

TEST(Start, WaitAndKillReportTheEnd) {
  OutputFile out;
  auto exits = Start("sh", {"-c", "exit 3"}, out.fd());
  ASSERT_TRUE(exits.has_value());
  auto st = exits->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "exit status 3");
  EXPECT_FALSE(exits->Wait().has_value());  // collected once only

  auto sleeper = Start("sleep", {"30"}, out.fd());
  ASSERT_TRUE(sleeper.has_value());
  st = sleeper->Kill();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "signal: killed");

  auto missing = Start("tarno-no-such-program-xyz", {}, out.fd());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text().rfind("exec \"tarno-no-such-program-xyz\": ", 0), 0u);
}

bool Gone(pid_t pid, std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Start, ReaperCollectsOnlyItsOwnChild) {
  OutputFile out;
  // Reaped children ending while the host runner waits for its own: every runner call still
  // gets its own status, which a waitpid(-1) anywhere would steal.
  std::vector<pid_t> reaped;
  for (int i = 0; i < 20; i++) {
    auto child = Start("sh", {"-c", "exit 5"}, out.fd());
    ASSERT_TRUE(child.has_value());
    reaped.push_back(child->Pid());
    if (i % 2 == 0) {
      child->Reap();
    }  // else the destructor hands it to a reaper
    Output o = Sh(base::Context::Background(), "exit 7");
    ASSERT_FALSE(o.status.has_value());
    EXPECT_EQ(o.status.error().Text(), "exit status 7");
  }
  for (pid_t pid : reaped) EXPECT_TRUE(Gone(pid, 10s)) << pid << " left defunct";
}

}  // namespace
}  // namespace tarno::agent::exec
