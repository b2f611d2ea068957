/*
 * Checks the SSH wire encoding from both sides: mpints written by WireWriter are compared byte for
 * byte with literal encodings and read back, and malformed inputs must fail with an exact error
 * text. The first two tests walk tables of cases; the last writes a mixed sequence and reads it in
 * the same order, as the bytes carry no type tags. A reader only views its input, so the writer or
 * case string behind it has to outlive it.
 */
#include "internal/sshkey/wire.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarno::sshkey {
namespace {

// The outcome of a read without its value.
template <typename T>
base::Status Status(const base::Result<T>& r) {
  // Dropping the value gives reads of different types one return type, so the refusal table can
  // hold them all under a single std::function signature.
  if (!r) return base::Fail(r.error());
  return {};
}

TEST(WireTest, MpintEncodingFollowsTheSignRule) {
  struct Case {
    std::string magnitude;
    std::string wire;
  } cases[] = {
      {"", std::string("\0\0\0\0", 4)},
      {std::string("\0\0", 2), std::string("\0\0\0\0", 4)},  // zero, however written
      {"\x7f", std::string("\0\0\0\x01\x7f", 5)},
      {"\x80", std::string("\0\0\0\x02\0\x80", 6)},  // a zero byte keeps it positive
      {std::string("\0\x01\x02", 3), std::string("\0\0\0\x02\x01\x02", 6)},
  };
  for (const auto& c : cases) {
    WireWriter w;
    w.Mpint(c.magnitude);
    EXPECT_EQ(w.Bytes(), c.wire);
    WireReader r(w.Bytes());
    auto back = r.Mpint("n");
    ASSERT_TRUE(back) << back.error().Text();
    // The reader strips leading zeros, so the expected value is stripped too: 00 01 02 comes back
    // as 01 02, and 00 00 as an empty string.
    std::string want = c.magnitude;
    while (!want.empty() && want[0] == '\0') want.erase(0, 1);
    EXPECT_EQ(*back, want);
    EXPECT_TRUE(r.End("n"));
  }
}

TEST(WireTest, ReaderRefusesWhatDoesNotFit) {
  // The case for "n" declares 0x0802 = 2050 bytes and supplies them all (1 + 2049), so it is
  // refused for exceeding kMaxMpintBytes (2049), not for being truncated.
  struct Case {
    std::string data;
    std::function<base::Status(WireReader&)> read;
    std::string error;
  } cases[] = {
      {"", [](WireReader& r) { return Status(r.Byte("type")); }, "type: truncated"},
      {"", [](WireReader& r) { return Status(r.Bool("want reply")); }, "want reply: truncated"},
      {"\0\0\0", [](WireReader& r) { return Status(r.Uint32("count")); },
       "count: truncated"},
      {std::string("\0\0\0\0\0\0\0", 7),
       [](WireReader& r) { return Status(r.Uint64("serial")); },
       "serial: truncated"},
      {std::string("\xff\xff\xff\xff", 4) + "abc",
       [](WireReader& r) { return Status(r.String("name")); },
       "name: length 4294967295 exceeds the 3 bytes left"},
      {std::string("\0\0\0\x01\x80", 5),
       [](WireReader& r) { return Status(r.Mpint("e")); }, "e: negative number"},
      {std::string("\0\0\x08\x02", 4) + "\x01" + std::string(2049, '\x01'),
       [](WireReader& r) { return Status(r.Mpint("n")); }, "n: number too large"},
      {std::string("\0\0\0\x01xy", 6),
       [](WireReader& r) {
         auto s = r.String("s");
         if (!s) return base::Status(base::Fail(s.error()));
         return r.End("blob");
       },
       "blob: trailing bytes"},
  };
  for (const auto& c : cases) {
    WireReader r(c.data);
    auto st = c.read(r);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

TEST(WireTest, StringsAndIntegersRoundTrip) {
  WireWriter w;
  w.Byte(0x94);
  w.Bool(true);
  w.Uint32(0xdeadbeef);
  w.Uint64(UINT64_MAX);
  w.String(std::string("a\0b", 3));
  w.Raw(std::string("\x02\x00", 2));
  WireReader r(w.Bytes());
  EXPECT_EQ(*r.Byte("a"), 0x94);
  EXPECT_EQ(*r.Bool("b"), true);
  EXPECT_EQ(*r.Uint32("a"), 0xdeadbeefu);
  EXPECT_EQ(*r.Uint64("b"), UINT64_MAX);
  const size_t before = r.Pos();
  EXPECT_EQ(*r.String("c"), std::string("a\0b", 3));
  // Four length bytes plus three of content.
  EXPECT_EQ(r.Since(before).size(), 7u);
  EXPECT_EQ(*r.Bool("d"), true);  // any non-zero byte
  EXPECT_EQ(*r.Bool("e"), false);
  EXPECT_TRUE(r.Empty());
}

}  // namespace
}  // namespace tarno::sshkey
