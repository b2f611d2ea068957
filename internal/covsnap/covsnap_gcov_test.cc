// Built with --coverage: a real dump of gcc's counters into a directory, twice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/covsnap/covsnap.h"
#include "internal/covsnap/covsnap_testutil.h"

namespace tarno::covsnap {
namespace {

namespace fs = std::filesystem;

const bool kSignalsBlocked = (base::BlockSignals(), true);

size_t CountCounterFiles(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    n += e.is_regular_file() && e.path().extension() == ".gcda";
  }
  return n;
}

void RemoveCounterFiles(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".gcda") found.push_back(e.path());
  }
  for (const auto& p : found) fs::remove(p);
}

TEST(CovsnapGcovTest, EachSignalWritesMetadataAndCounters) {
  ASSERT_TRUE(kSignalsBlocked);
  ASSERT_TRUE(Instrumented());
  auto d = base::SignalDispatcher::Start();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  std::string tmpl = (fs::temp_directory_path() / "covsnap_gcov.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;

  testutil::LogCapture log;
  Options opts;
  opts.getenv = [&](const char*) { return dir.string(); };
  opts.logger = &log.logger();
  Stop stop = Install(base::Context::Background(), **d, opts);
  testutil::SignalObserver observer(**d);

  ASSERT_TRUE(observer.SendAndWait());
  ASSERT_TRUE(log.WaitFor("covsnap: coverage written", 1)) << ::testing::PrintToString(log.Lines());
  std::ifstream meta(dir / ("covmeta." + std::to_string(::getpid())));
  std::stringstream text;
  text << meta.rdbuf();
  EXPECT_NE(text.str().find("pid=" + std::to_string(::getpid()) + "\n"), std::string::npos);
  EXPECT_NE(text.str().find("version=v"), std::string::npos) << text.str();
  EXPECT_GT(CountCounterFiles(dir), 0u);

  // A second dump writes again: libgcov must have been made ready for it.
  RemoveCounterFiles(dir);
  ASSERT_TRUE(observer.SendAndWait());
  ASSERT_TRUE(log.WaitFor("covsnap: coverage written", 2));
  EXPECT_GT(CountCounterFiles(dir), 0u);
  EXPECT_EQ(log.Count("write failed"), 0u);

  stop();
  (*d)->Stop();
  // The dump at exit goes back to the build tree instead of the removed directory.
  ::unsetenv("GCOV_PREFIX");
  ::unsetenv("GCOV_PREFIX_STRIP");
  fs::remove_all(dir);
}

// libgcov cannot create the counters' directories under `dir` when a file stands where the
// first one must go; the metadata still gets written. That dump must not be called written.
TEST(CovsnapGcovTest, CountersThatCannotBeWrittenAreAFailure) {
  ASSERT_TRUE(kSignalsBlocked);
  ASSERT_TRUE(Instrumented());
  auto d = base::SignalDispatcher::Start();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  std::string tmpl = (fs::temp_directory_path() / "covsnap_gcov.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  const fs::path good = root / "good";
  const fs::path blocked = root / "blocked";
  fs::create_directories(good);
  fs::create_directories(blocked);

  std::string dir = good.string();
  testutil::LogCapture log;
  Options opts;
  opts.getenv = [&](const char*) { return dir; };
  opts.logger = &log.logger();

  // Where the counters go: learnt from a dump that works.
  Stop stop = Install(base::Context::Background(), **d, opts);
  {
    testutil::SignalObserver observer(**d);
    ASSERT_TRUE(observer.SendAndWait());
    ASSERT_TRUE(log.WaitFor("covsnap: coverage written", 1)) << ::testing::PrintToString(log.Lines());
  }
  stop();
  std::string first;
  for (const auto& e : fs::recursive_directory_iterator(good)) {
    if (e.path().extension() == ".gcda") {
      first = fs::relative(e.path(), good).begin()->string();
      break;
    }
  }
  ASSERT_FALSE(first.empty());
  { std::ofstream(blocked / first) << "in the way"; }

  dir = blocked.string();
  stop = Install(base::Context::Background(), **d, opts);
  testutil::SignalObserver observer(**d);
  ASSERT_TRUE(observer.SendAndWait());
  ASSERT_TRUE(log.WaitFor("covsnap: write failed", 1)) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(log.Count("covsnap: coverage written"), 1u);
  EXPECT_TRUE(fs::exists(blocked / ("covmeta." + std::to_string(::getpid()))));
  EXPECT_NE(log.Lines().back().find("no counter file reached"), std::string::npos)
      << log.Lines().back();

  stop();
  (*d)->Stop();
  ::unsetenv("GCOV_PREFIX");
  ::unsetenv("GCOV_PREFIX_STRIP");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarno::covsnap
