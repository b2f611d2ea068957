/*
 * Drives ParseDuration and FormatDuration through tables of exact inputs and results. Valid texts
 * must give the exact nanosecond count, refused texts the exact error message, and formatted
 * values must parse back to where they started. Both ends of the 64-bit range appear in each
 * direction, since that is where overflow checks and sign handling meet.
 */
#include "internal/base/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tarno::base {
namespace {

using namespace std::chrono_literals;

// The two limits differ in magnitude by one, so the tables pair texts ending in 807 with those
// ending in 808.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationTest, ParsesValidText) {
  struct Case {
    std::string_view in;
    Duration want;
  };
  // Units may come in any order, as in "10.5s4m", and a leading minus covers the whole sum:
  // "-2m3.4s" is -123.4 seconds. In the 21-digit fraction the first 19 digits are used and the
  // last two skipped.
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"1478s", 1478s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"720h", 720h},
      {"2.5h", 150min},
      {"90m", 90min},
      {"1h30m", 90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},  // fraction digits beyond 64 bits
      {"9007199254740993ns", Duration(9007199254740993)},     // exact beyond double precision
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036854775.808us", Duration(kMin)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Stops before `got` is dereferenced without a value, and prints the parser's message for the
    // failing input.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(DurationTest, RefusesBadText) {
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  // The out-of-range rows reach different checks. "99999999999999999999s" fails while its digits
  // are read and "3000000h" when the unit is applied. "9223372036854ms775us808ns" adds up to
  // exactly 2^63, which passes inside the loop and is refused at the end for lack of a minus sign.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1h-30m", R"(time: unknown unit "h-" in duration "1h-30m")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"90d", R"(time: unknown unit "d" in duration "90d")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"1hh", R"(time: unknown unit "hh" in duration "1hh")"},
      {"1\u00b5", "time: unknown unit \"\u00b5\" in duration \"1\u00b5\""},
      {"1\n", R"(time: unknown unit "\n" in duration "1\n")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    // The whole text is compared, so the quoting of the input and, where named, of the unit is
    // pinned as well.
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(DurationTest, FormatsAndParsesBack) {
  struct Case {
    Duration in;
    std::string_view want;
  };
  // The rows sit on both sides of each change of layout: 999ns and 1us, 999999999ns and 1s. The
  // value 8min + 1ns needs all nine fraction digits with their leading zeros.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {2200us, "2.2ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {2min, "2m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {2160h, "2160h0m0s"},
      {-90s, "-1m30s"},
      {-1500ns, "-1.5\u00b5s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    // Comparing counts proves that no nanosecond is lost on the way back, even at kMin, whose
    // magnitude is valid only because the minus sign is read first.
    EXPECT_EQ(back->count(), c.in.count()) << c.want;
  }
}

}  // namespace
}  // namespace tarno::base
