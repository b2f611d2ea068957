#include "internal/server/web/byterange.h"

#include <gtest/gtest.h>

namespace tarno::server::web {
namespace {

TEST(DecideRange, Table) {
  constexpr auto W = RangeAnswer::kWhole;
  constexpr auto P = RangeAnswer::kPartial;
  constexpr auto U = RangeAnswer::kUnsatisfiable;
  struct Case {
    const char* header;
    uint64_t size;
    RangeAnswer answer;
    uint64_t start, length;
  };
  const Case cases[] = {
      {"", 100, W, 0, 0},
      {"bytes=0-9", 100, P, 0, 10},
      {"bytes=90-", 100, P, 90, 10},
      {"bytes=99-99", 100, P, 99, 1},
      {"bytes=50-500", 100, P, 50, 50},     // the end is clamped
      {"bytes=-10", 100, P, 90, 10},        // the last ten
      {"bytes=-500", 100, P, 0, 100},       // more than the file: all of it
      {"BYTES = 0-0", 100, P, 0, 1},        // unit in any case, blanks allowed
      {"bytes=0-9,", 100, P, 0, 10},        // empty list elements are ignored
      {"bytes=100-", 100, U, 0, 0},         // starts past the end
      {"bytes=100-200", 100, U, 0, 0},
      {"bytes=-0", 100, U, 0, 0},
      {"bytes=9-0", 100, U, 0, 0},          // last before first
      {"bytes=a-b", 100, U, 0, 0},
      {"bytes=0-1-2", 100, U, 0, 0},
      {"bytes=", 100, U, 0, 0},
      {"bytes", 100, U, 0, 0},
      {"bytes=+1-2", 100, U, 0, 0},
      {"bytes=99999999999999999999-", 100, U, 0, 0},  // overflows
      {"bytes=0-1,5-6", 100, W, 0, 0},      // several ranges: the whole file
      {"items=0-9", 100, W, 0, 0},          // unknown unit: ignored
      {"bytes=0-9", 0, W, 0, 0},            // an empty file ignores ranges
  };
  for (const auto& c : cases) {
    auto got = DecideRange(c.header, c.size);
    EXPECT_EQ(got.answer, c.answer) << c.header;
    if (c.answer == P) {
      EXPECT_EQ(got.start, c.start) << c.header;
      EXPECT_EQ(got.length, c.length) << c.header;
    }
  }
}

}  // namespace
}  // namespace tarno::server::web
