#include "internal/covsnap/covsnap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "internal/covsnap/covsnap_testutil.h"

namespace tarno::covsnap {
namespace {

namespace fs = std::filesystem;
using testutil::LogCapture;
using testutil::SignalObserver;

// The dispatched signals must be blocked before any thread exists; static initialisation
// runs before the test runner starts.
const bool kSignalsBlocked = (base::BlockSignals(), true);

class CovsnapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kSignalsBlocked);
    auto d = base::SignalDispatcher::Start();
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    dispatcher_ = std::move(*d);
    std::string tmpl = (fs::temp_directory_path() / "covsnap_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override {
    if (dispatcher_) dispatcher_->Stop();
    // In a counting build Install pointed libgcov at the directory; the dump at exit
    // belongs in the build tree.
    ::unsetenv("GCOV_PREFIX");
    ::unsetenv("GCOV_PREFIX_STRIP");
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Options that read `dir` as the variable and log into `log_`.
  Options WithDir(std::string dir) {
    Options o;
    o.getenv = [this, dir](const char* name) {
      asked_.push_back(name);
      return std::string(name) == kDirVariable ? dir : std::string();
    };
    o.logger = &log_.logger();
    return o;
  }

  std::unique_ptr<base::SignalDispatcher> dispatcher_;
  fs::path tmp_;
  LogCapture log_;
  std::vector<std::string> asked_;
};

TEST_F(CovsnapTest, WithoutVariableSigusr1IsIgnored) {
  base::Context ctx = base::Context::Background().WithCancel();
  Stop stop = Install(ctx, *dispatcher_, WithDir(""));
  EXPECT_EQ(asked_, std::vector<std::string>{kDirVariable});

  SignalObserver observer(*dispatcher_);
  ASSERT_TRUE(observer.SendAndWait());
  ASSERT_TRUE(observer.SendAndWait());
  stop();
  stop();
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_TRUE(fs::is_empty(tmp_));
  ctx.Cancel();
}

TEST_F(CovsnapTest, MissingDirectoryLogsEachSignal) {
  const std::string dir = (tmp_ / "absent").string();
  Stop stop = Install(base::Context::Background(), *dispatcher_, WithDir(dir));

  SignalObserver observer(*dispatcher_);
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(observer.SendAndWait());
    ASSERT_TRUE(log_.WaitFor("covsnap: write failed", i)) << "signal " << i;
  }
  stop();
  for (const auto& line : log_.Lines()) {
    EXPECT_NE(line.find(" WARN covsnap: write failed dir=" + dir + " err="), std::string::npos)
        << line;
  }
  EXPECT_EQ(log_.Lines().size(), 3u);
  EXPECT_FALSE(fs::exists(dir));
}

// An ordinary build has no counters: the dump fails before writing anything. A counting
// build (TARNO_COVERAGE=ON) writes the metadata file and the counters.
TEST_F(CovsnapTest, ExistingDirectory) {
  Stop stop = Install(base::Context::Background(), *dispatcher_, WithDir(tmp_.string()));
  SignalObserver observer(*dispatcher_);
  ASSERT_TRUE(observer.SendAndWait());
  if (Instrumented()) {
    ASSERT_TRUE(log_.WaitFor("INFO covsnap: coverage written dir=" + tmp_.string(), 1));
    EXPECT_TRUE(fs::exists(tmp_ / ("covmeta." + std::to_string(::getpid()))));
  } else {
    ASSERT_TRUE(log_.WaitFor("covsnap: write failed", 1));
    EXPECT_NE(log_.Lines()[0].find("err=\"program was built without execution counting\""),
              std::string::npos)
        << log_.Lines()[0];
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
  stop();
}

TEST_F(CovsnapTest, StopTwiceAndNoDumpAfterStop) {
  Stop stop = Install(base::Context::Background(), *dispatcher_,
                      WithDir((tmp_ / "absent").string()));
  stop();
  stop();  // must not block
  SignalObserver observer(*dispatcher_);
  ASSERT_TRUE(observer.SendAndWait());
  EXPECT_TRUE(log_.Lines().empty());  // unsubscribed before stop returned
}

TEST_F(CovsnapTest, ContextEndEndsTheTask) {
  base::Context ctx = base::Context::Background().WithCancel();
  Stop stop = Install(ctx, *dispatcher_, WithDir((tmp_ / "absent").string()));
  SignalObserver observer(*dispatcher_);
  ASSERT_TRUE(observer.SendAndWait());
  ASSERT_TRUE(log_.WaitFor("covsnap: write failed", 1));

  ctx.Cancel();
  stop();  // waits for the task, which ends on its own
  ASSERT_TRUE(observer.SendAndWait());
  EXPECT_EQ(log_.Lines().size(), 1u);
  stop();
}

TEST_F(CovsnapTest, AlreadyEndedContext) {
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  Stop stop = Install(ctx, *dispatcher_, WithDir((tmp_ / "absent").string()));
  stop();
  SignalObserver observer(*dispatcher_);
  ASSERT_TRUE(observer.SendAndWait());
  EXPECT_TRUE(log_.Lines().empty());
}

// Signals that arrive while a dump is under way wait as one.
TEST_F(CovsnapTest, SignalsDuringADumpMerge) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  log_.SetHook([&](size_t record) {
    if (record != 1) return;
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
  });
  Stop stop = Install(base::Context::Background(), *dispatcher_,
                      WithDir((tmp_ / "absent").string()));
  SignalObserver observer(*dispatcher_);
  ASSERT_TRUE(observer.SendAndWait());
  ASSERT_TRUE(log_.WaitFor("covsnap: write failed", 1));  // the task now waits in the hook
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(observer.SendAndWait());
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(log_.WaitFor("covsnap: write failed", 2));
  stop();
  EXPECT_EQ(log_.Lines().size(), 2u);
}

}  // namespace
}  // namespace tarno::covsnap
