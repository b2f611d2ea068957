// The console history and the console log, on their own.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/agent/serialpump/consolelog.h"
#include "internal/agent/serialpump/ring.h"
#include "internal/agent/serialpump/serialpump_testutil.h"
#include "internal/base/file.h"

namespace tarno::agent::serialpump {
namespace {

namespace fs = std::filesystem;

// In "wraps twice", "gh" fills the last two places, then "ij" overwrites "ab" and start_ becomes
// 2; "klmnop" fills indexes 2 to 7 and brings start_ back to 0, so the buffer reads straight
// through. In "after a large chunk" the buffer restarts at index 0 as "23456789", and "xy" then
// replaces "23".
TEST(Ring, KeepsTheNewestBytes) {
  struct Case {
    std::string name;
    size_t max;
    std::vector<std::string> appends;
    std::string want;
  } cases[] = {
      {"empty", 8, {}, ""},
      {"under the bound", 8, {"abc", "de"}, "abcde"},
      {"exactly full", 8, {"abcd", "efgh"}, "abcdefgh"},
      {"wraps", 8, {"abcdef", "ghij"}, "cdefghij"},
      {"wraps twice", 8, {"abcdef", "ghij", "klmnop"}, "ijklmnop"},
      {"one chunk larger than the bound", 8, {"ab", "0123456789"}, "23456789"},
      {"after a large chunk", 8, {"0123456789", "xy"}, "456789xy"},
      {"bound zero", 0, {"abc"}, ""},
  };
  for (const auto& c : cases) {
    Ring r(c.max);
    for (const auto& a : c.appends) r.Append(a);
    EXPECT_EQ(r.Copy(), c.want) << c.name;
    EXPECT_EQ(r.size(), c.want.size()) << c.name;
  }
}

// The flood arrives as 75 chunks of 4096 bytes: 64 fill the ring's 262144 bytes, and the other 11
// overwrite the oldest 45056, which leaves start_ at that index.
TEST(Ring, ThreeHundredKiBLeavesTheLastRingMaxBytes) {
  Ring r(defaultRingMax);
  const std::string all = testutil::Flood(300 * 1024);
  for (size_t at = 0; at < all.size(); at += 4096) r.Append(std::string_view(all).substr(at, 4096));
  EXPECT_EQ(r.Copy(), all.substr(all.size() - defaultRingMax));
}

class ConsoleLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarno-serialpump-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/serial.log";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A log of `size` bytes (sparse).
  void Presize(int64_t size) {
    std::ofstream(path_).close();
    fs::resize_file(path_, static_cast<uintmax_t>(size));
  }
  static int64_t Size(const std::string& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? -1 : static_cast<int64_t>(n);
  }

  std::string dir_, path_;
  testutil::LogLines lines_;
};

// The old size plus the chunk must exceed the bound to rotate: kMax - 4 + 10 is 6 over, while kMax
// - 10 + 10 lands on it and stays. The chunk that causes a rotation goes whole into the new file;
// no part of it tops up the old one.
TEST_F(ConsoleLogTest, RotatesOnlyPastTheBound) {
  constexpr int64_t kMax = defaultLogMax;
  struct Case {
    std::string name;
    int64_t before;  // -1: no file yet
    size_t chunk;
    bool rotated;
  } cases[] = {
      {"no file yet", -1, 10, false},
      {"4 bytes short, 10 more", kMax - 4, 10, true},
      {"exactly reaching the bound", kMax - 10, 10, false},
      {"already at the bound", kMax, 1, true},
  };
  for (const auto& c : cases) {
    // The cases share one path, so both files of the case before must go, or its .old would fail a
    // later check that none exists.
    fs::remove(path_);
    fs::remove(path_ + ".old");
    if (c.before >= 0) Presize(c.before);
    {
      ConsoleLog log(path_, kMax, lines_.Logger());
      log.Append(std::string(c.chunk, 'x'));
      // After a rotation the count is the chunk alone; otherwise it includes what the file held
      // before the log was opened, with -1 taken as 0.
      EXPECT_EQ(log.size(), c.rotated ? static_cast<int64_t>(c.chunk)
                                      : std::max<int64_t>(c.before, 0) + static_cast<int64_t>(c.chunk))
          << c.name;
    }
    if (c.rotated) {
      EXPECT_EQ(Size(path_ + ".old"), c.before) << c.name;
      EXPECT_EQ(*base::ReadFile(path_), std::string(c.chunk, 'x')) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(path_ + ".old")) << c.name;
      EXPECT_EQ(Size(path_), std::max<int64_t>(c.before, 0) + static_cast<int64_t>(c.chunk))
          << c.name;
    }
  }
  // The last case rotated, so the file looked at here was created by the log and not by Presize.
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(lines_.Lines().size(), 0u);
}

// The count restarts with the chunk that rotated: it is 6 after "abcdef", so "ghij" reaches 10
// without rotating and "k" would make 11.
TEST_F(ConsoleLogTest, ASecondRotationReplacesTheOldFileAndAppendsContinueTheCount) {
  ConsoleLog log(path_, 10, lines_.Logger());
  log.Append("0123456");
  log.Append("789");     // exactly 10
  log.Append("abcdef");  // rotates
  log.Append("ghij");    // exactly 10 again
  log.Append("k");       // rotates again: the first .old is replaced
  EXPECT_EQ(*base::ReadFile(path_ + ".old"), "abcdefghij");
  EXPECT_EQ(*base::ReadFile(path_), "k");
}

TEST_F(ConsoleLogTest, FailuresWarnOncePerLog) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string path;
    std::string op;
  } cases[] = {
      {"directory missing", [] {}, dir_ + "/missing/serial.log", "op=open"},
      {"rotation refused",
       [this] {
         // A non-empty directory where the old log goes: the rename fails.
         fs::create_directories(path_ + ".old/x");
         // These 8 bytes plus the 5 of "chunk" pass the bound of 10, so the first append already
         // needs the rotation.
         Presize(8);
       },
       path_, "op=rotate"},
  };
  for (const auto& c : cases) {
    testutil::LogLines lines;
    c.setup();
    ConsoleLog log(c.path, 10, lines.Logger());
    for (int i = 0; i < 5; i++) log.Append("chunk");
    EXPECT_EQ(lines.Count("serial log persistence failing; console history will not survive "
                          "agent restart"),
              1)
        << c.name;
    EXPECT_EQ(lines.Count(c.op), 1) << c.name;
    EXPECT_EQ(lines.Count("path=" + c.path), 1) << c.name;
  }
}

}  // namespace
}  // namespace tarno::agent::serialpump
