/*
 * Tests file reads and atomic replacement against real files in a scratch directory. Besides
 * results and error texts, the tests list that directory to show that no temporary stays behind.
 */
#include "internal/base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tarno::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal below clears
    // what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("tarno-file-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted for comparison.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(FileTest, MissingFileIsNotExistWithThePathInTheText) {
  std::string p = (dir_ / "absent").string();
  auto r = ReadFile(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + p + ": No such file or directory");
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  // Other failures are not "missing".
  auto d = ReadFile(dir_.string());
  ASSERT_FALSE(d);
  // A directory can be opened for reading on Linux, but reading from it fails, so the error comes
  // from the read step and carries no cause.
  EXPECT_FALSE(d.error().Is(ErrNotExist)) << d.error().Text();
}

TEST_F(FileTest, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  std::string p = (dir_ / "f").string();
  std::ofstream(p) << "old";
  // Larger than ReadFile's 16384-byte buffer, so reading it back takes several rounds.
  std::string big(100000, 'x');
  for (bool sync : {false, true}) {
    ASSERT_TRUE(WriteFileAtomic(p, big, 0640, sync));
    EXPECT_EQ(*ReadFile(p), big);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file-type bits. WriteTemp opens with 0600, so 0640 shows that its fchmod
    // took effect.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Names(), std::vector<std::string>{"f"});
  }
}

TEST_F(FileTest, FailedRenameRemovesTheTemporary) {
  // A directory in the way cannot be replaced by a file.
  fs::create_directory(dir_ / "d");
  std::ofstream(dir_ / "d" / "keep") << "x";
  auto st = WriteFileAtomic((dir_ / "d").string(), "data", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("rename ")) << st.error().Text();
  EXPECT_EQ(Names(), std::vector<std::string>{"d"});
}

TEST_F(FileTest, CapRefusesLargerFilesAndKeepsOnesAtTheCap) {
  const std::string p = (dir_ / "f").string();
  ASSERT_TRUE(WriteFileAtomic(p, std::string(40000, 'y'), 0600));
  struct Case {
    size_t cap;
    bool ok;
  };
  // A cap of 16384 equals the read buffer: the first read fills it exactly without passing the
  // cap, and the next asks for one byte, which does.
  for (const Case c : {Case{40000, true}, Case{40001, true}, Case{39999, false}, Case{0, false},
                       Case{16384, false}}) {
    auto r = ReadFile(p, c.cap);
    ASSERT_EQ(r.has_value(), c.ok) << c.cap;
    if (c.ok) {
      EXPECT_EQ(r->size(), 40000u);
    } else {
      EXPECT_EQ(r.error().Text(), "read " + p + ": larger than " + std::to_string(c.cap) + " bytes");
      EXPECT_TRUE(r.error().Is(ErrTooLarge));
    }
  }
  // An empty file fits under a cap of zero.
  ASSERT_TRUE(WriteFileAtomic(p, "", 0600));
  // The fallback "x" tells a failed read from an empty file.
  EXPECT_EQ(ReadFile(p, 0).value_or("x"), "");
}

// A device without a size would otherwise be read until memory runs out.
TEST_F(FileTest, CapBoundsAFileWithoutEnd) {
  // The cap is 64 full buffers; the 65th read asks for a single byte and ends the loop.
  auto r = ReadFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooLarge));
  EXPECT_EQ(r.error().Text(), "read /dev/zero: larger than 1048576 bytes");
}

}  // namespace
}  // namespace tarno::base
