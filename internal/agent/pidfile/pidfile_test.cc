/*
 * Runs Write and Owned against real files in a temporary directory that each test gets for itself.
 * The tests cover replacing longer content, the mode of a new file, the error text, and which
 * contents Owned accepts for a given boot id.
 */
#include "internal/agent/pidfile/pidfile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/file.h"

namespace tarno::agent::pidfile {
namespace {

class PidfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tarno-pidfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/ch.pid";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Put(const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(path_, text, 0600).has_value());
  }
  std::string dir_, path_;
};

TEST_F(PidfileTest, WriteReplacesContentWithTwoLines) {
  // The old content is longer than the new, so any byte left behind by a missing truncation would
  // show in the comparison below.
  Put("99999\nold-boot\nleftover that is longer than the new content\n");
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(Write(path_, 4242, "b00t").has_value());
  EXPECT_EQ(*base::ReadFile(path_), "4242\nb00t\n");
  EXPECT_EQ(Owned(path_, "b00t"), 4242);

  // open applies the mode only when it creates the file. The one above would keep its 0644, so it
  // is removed before the mode is checked.
  std::filesystem::remove(path_);
  ASSERT_TRUE(Write(path_, 7, "b").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PidfileTest, WriteFailureNamesThePath) {
  std::string bad = dir_ + "/missing/ch.pid";
  auto st = Write(bad, 1, "b");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "write pidfile " + bad + ": No such file or directory");
}

TEST_F(PidfileTest, OwnedReadsOnlyThisBootsPositivePid) {
  // `boot` is the current boot id given to Owned and `want` its answer, with 0 for a refusal. An
  // empty `boot` still accepts a file that names no boot, but not one that names "abc".
  struct Case {
    std::string content;
    std::string boot;
    pid_t want;
  } cases[] = {
      {"123\n", "anything", 123},
      {"123", "anything", 123},
      {"123\n", "", 123},
      {"123\nabc\n", "abc", 123},
      {"123\nabc\n", "abd", 0},
      {"123\nabc\n", "", 0},
      {"  123 \n\tabc  \n", "abc", 123},
      {"123\nabc", "abc", 123},
      {"+123\nabc\n", "abc", 123},
      {"12x\nabc\n", "abc", 0},
      {"\nabc\n", "abc", 0},
      {"", "abc", 0},
      {"0\nabc\n", "abc", 0},
      {"-1\nabc\n", "abc", 0},
      {"-4242\n", "abc", 0},
      {"99999999999\n", "abc", 0},
      {"123\n\n", "abc", 123},
  };
  for (const auto& c : cases) {
    Put(c.content);
    EXPECT_EQ(Owned(path_, c.boot), c.want) << testing::PrintToString(c.content) << " boot "
                                            << c.boot;
  }
}

TEST_F(PidfileTest, OwnedOfAMissingFileIsZero) {
  EXPECT_EQ(Owned(dir_ + "/nothing", "abc"), 0);
  EXPECT_EQ(Owned(dir_, "abc"), 0);  // a directory cannot be read
}

}  // namespace
}  // namespace tarno::agent::pidfile
