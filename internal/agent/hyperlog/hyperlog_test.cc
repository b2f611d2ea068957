/*
 * Writes chosen bytes to a log file in a fresh directory and compares what Reason makes of them.
 * The tests cover logs with nothing to report, then the cleaning and shortening of a line, then
 * the limit on how much of a long log is read.
 */
#include "internal/agent/hyperlog/hyperlog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tarno::agent::hyperlog {
namespace {

class ReasonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/tarno-hyperlog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/ch.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Truncation lets many cases share one path, and the stream is closed before Reason opens the
  // file.
  std::string ReasonOf(const std::string& log) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << log;
    return Reason(path_);
  }
  std::string dir_, path_;
};

TEST_F(ReasonTest, MissingOrEmptyLogHasNoReason) {
  EXPECT_EQ(Reason(dir_ + "/nothing"), "");
  // Opening a directory read-only succeeds on Linux; it is the read that fails, and ReadTail then
  // reports failure.
  EXPECT_EQ(Reason(dir_), "");  // a directory cannot be read
  EXPECT_EQ(ReasonOf(""), "");
  EXPECT_EQ(ReasonOf("\n\n  \t\n"), "");
}

// Length is measured after cleaning, so text behind an ESC does not count. In the case of 239
// letters and "é", byte 240 is the second half of the first "é", so the cut moves back to 239 and
// drops that character whole.
TEST_F(ReasonTest, CleansTheLastMeaningfulLine) {
  const std::string a240(240, 'a');
  struct Case {
    std::string name, log, want;
  } cases[] = {
      {"last written line", "booting\nError booting VM: no disk\n",
       "Error booting VM: no disk"},
      {"no final newline", "one\ntwo", "two"},
      {"empty and colour-only lines after it",
       "first\nError: it broke\n\n\x1b[0m\n\x1b[31mred text\n   \n", "Error: it broke"},
      {"white space collapsed and trimmed", "  Error:\tboot   failed  \n",
       "Error: boot failed"},
      {"colour sequence ends the line", "Error booting VM: bad  \x1b[31m(fatal)\x1b[0m\n",
       "Error booting VM: bad"},
      {"controls dropped without ending a space run", "a \x01 \x7f b\x02" "c\r\n", "a bc"},
      {"unicode white space",
       "\u3000x\u00a0\u2003y\u2028\u0085z\u202f\u205f\u1680\x0b\x0cw\u3000\n",
       "x y z w"},
      {"format characters vanish", "zero\u200bwidth\u00adjoin\n", "zerowidthjoin"},
      {"invalid bytes become U+FFFD", "bad \xff\xfe byte\n", "bad \ufffd\ufffd byte"},
      {"unicode text kept", "Fehler: Gerät nicht gefunden — 失败\n",
       "Fehler: Gerät nicht gefunden — 失败"},
      {"300 letters cut at 240", std::string(300, 'a') + "\n", a240 + "\u2026"},
      {"300 letters and ESC", std::string(300, 'a') + "\x1b[0m tail\n", a240 + "\u2026"},
      {"cut moves back to a character's first byte",
       std::string(239, 'b') + "\u00e9\u00e9\u00e9\n", std::string(239, 'b') + "\u2026"},
      {"space before the cut trimmed", std::string(239, 'c') + " dddd" + a240 + "\n",
       std::string(239, 'c') + "\u2026"},
      {"exactly 240 bytes not shortened", a240 + "\n", a240},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReasonOf(c.log), c.want) << c.name;
  }
}

TEST_F(ReasonTest, ReadsOnlyTheTail) {
  // The last 8192 bytes hold no "\n": everything read is one partial line.
  std::string log = std::string(1000, 'x') + "\n" + std::string(20000 - 1001, 'y');
  // The tail starts at byte 20000 - 8192 = 11808, well past the only newline at byte 1000.
  ASSERT_EQ(log.size(), 20000u);
  EXPECT_EQ(ReasonOf(log), "");

  // The partial first line of the tail is skipped even when it is the only text.
  std::string early = "early reason\n" + std::string(tailBytes - 10, 'z') + "\nlast\n";
  // The log has 8201 bytes, so the tail starts at byte 9, inside "early reason".
  EXPECT_EQ(ReasonOf(early), "last");
  std::string only = std::string(tailBytes * 2, 'p') + "\n\n";
  // The tail is 8190 letters and two newlines; skipping through the first newline leaves only
  // empty lines.
  EXPECT_EQ(ReasonOf(only), "");
  // A line that starts exactly at the tail's first byte is still treated as partial.
  std::string whole_line = std::string(100, 'q') + "\n" + std::string(tailBytes - 1, 'r') + "\n";
  // The log has 8293 bytes, so the tail starts at byte 101, the first "r". Reason does not look at
  // the byte before it and cannot tell that the line is complete.
  EXPECT_EQ(ReasonOf(whole_line), "");
}

}  // namespace
}  // namespace tarno::agent::hyperlog
