#include "internal/agent/statelock/statelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/wait_testutil.h"

namespace tarno::agent::statelock {
namespace {

namespace fs = std::filesystem;

class StateLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarno-lock-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File() const { return (dir_ / "agent.lock").string(); }
  std::string Slurp() const {
    std::ifstream f(File());
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // A child process that takes the lock and then either waits to be killed or execs
  // `exec_prog`; returns its pid once it holds the lock.
  pid_t ChildHolding(const char* exec_prog = nullptr) {
    int p[2];
    // Close-on-exec, so that after the child's byte the end of the pipe marks its exec.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      auto lock = Acquire(dir_.string());
      char ok = lock ? '1' : '0';
      [[maybe_unused]] auto n = ::write(p[1], &ok, 1);
      if (exec_prog != nullptr) {
        ::execlp(exec_prog, exec_prog, "30", nullptr);
      }
      ::close(p[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(p[1]);
    char ok = 0;
    EXPECT_EQ(::read(p[0], &ok, 1), 1);
    if (exec_prog != nullptr) {
      EXPECT_EQ(::read(p[0], &ok, 1), 0);
    }
    ::close(p[0]);
    EXPECT_EQ(ok, '1');
    return pid;
  }
  static void Reap(pid_t pid) {
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  fs::path dir_;
};

TEST_F(StateLockTest, SecondOpenInTheSameProcessIsRefused) {
  auto first = Acquire(dir_.string());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Slurp(), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = Acquire(dir_.string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            "an agent is already running with this identity (pid " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(Slurp(), std::to_string(::getpid()) + "\n");  // the loser changed nothing

  std::ofstream(File(), std::ios::trunc) << "garbage";
  second = Acquire(dir_.string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "an agent is already running with this identity");

  first->Release();
  auto third = Acquire(dir_.string());
  ASSERT_TRUE(third);
  EXPECT_EQ(Slurp(), std::to_string(::getpid()) + "\n");
}

TEST_F(StateLockTest, AnotherProcessHoldingTheLockIsNamed) {
  std::ofstream(File()) << "99999999 and some old junk that is longer than a pid\n";
  pid_t child = ChildHolding();
  auto mine = Acquire(dir_.string());
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error().Text(),
            "an agent is already running with this identity (pid " + std::to_string(child) + ")");
  Reap(child);
  // The holder is gone: the lock is free and the file holds only the new pid.
  mine = Acquire(dir_.string());
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(Slurp(), std::to_string(::getpid()) + "\n");
}

TEST_F(StateLockTest, AnExecedProgramDoesNotKeepTheLock) {
  // The child takes the lock and replaces itself with sleep: the descriptor is close-on-exec,
  // so the lock drops although the process lives on.
  pid_t child = ChildHolding("sleep");
  // The kernel drops the lock while it finishes the exec, which the end of the pipe does not
  // order against; give it a bounded moment.
  auto mine = Acquire(dir_.string());
  EXPECT_TRUE(base::testutil::WaitUntil(
      [&] {
        if (!mine) mine = Acquire(dir_.string());
        return mine.has_value();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5)))
      << mine.error().Text();
  Reap(child);
}

TEST_F(StateLockTest, HolderReadsThePid) {
  struct {
    std::string text;
    long want;
  } cases[] = {{"123\n", 123}, {"  42  ", 42}, {"", 0}, {"x1", 0}, {"12 34", 0}};
  for (const auto& c : cases) {
    std::ofstream(File(), std::ios::trunc) << c.text;
    EXPECT_EQ(Holder(File()), c.want) << c.text;
  }
  EXPECT_EQ(Holder((dir_ / "missing").string()), 0);
}

TEST_F(StateLockTest, UnopenableDirectoryFails) {
  auto lock = Acquire((dir_ / "no/such/dir").string());
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Text().starts_with("open agent lock: ")) << lock.error().Text();
}

}  // namespace
}  // namespace tarno::agent::statelock
