/*
 * Pins the text forms and the parser against tables built around one fixed instant, kT, and around
 * the epoch, where rounding toward the past differs from rounding toward zero. Expected values are
 * computed with chrono calendar arithmetic, so they do not depend on the code under test. Further
 * tests cover the exact limits of a time point, a round trip through text, and the fake clock.
 */
#include "internal/base/timefmt.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"

namespace tarno::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

// 2026-12-17T08:01:02Z
const TimePoint kT = sys_days(year(2026) / 12 / 17) + 8h + 1min + 2s;

// Each row gives one instant and its text in both precisions. The row 1 ns before the epoch must
// show second 59 and .999, and the .999999999 row must not round up to the next second. The 1900
// row lies before the epoch in a year without a leap day.
TEST(TimeFmtTest, Formats) {
  struct Case {
    TimePoint in;
    std::string_view secs, millis;
  };
  const Case cases[] = {
      {TimePoint(), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {kT, "2026-12-17T08:01:02Z", "2026-12-17T08:01:02.000Z"},
      {kT + 123456789ns, "2026-12-17T08:01:02Z", "2026-12-17T08:01:02.123Z"},
      {kT + 999999999ns, "2026-12-17T08:01:02Z", "2026-12-17T08:01:02.999Z"},
      {TimePoint() - 1ns, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
      {sys_days(year(2024) / 2 / 29) + 23h + 59min + 59s, "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59.000Z"},
      {sys_days(year(1900) / 3 / 1), "1900-03-01T00:00:00Z", "1900-03-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.in), c.secs);
    EXPECT_EQ(FormatTimeMillis(c.in), c.millis);
  }
}

// Zeros inside the fraction must stay while those at its end go: 120 us is .00012, and 1 ns needs
// all nine digits. A whole second has no point at all.
TEST(TimeFmtTest, FormatsNanosecondsWithoutTrailingZeros) {
  const std::pair<TimePoint, std::string_view> cases[] = {
      {kT, "2026-12-17T08:01:02Z"},
      {kT + 500ms, "2026-12-17T08:01:02.5Z"},
      {kT + 123456789ns, "2026-12-17T08:01:02.123456789Z"},
      {kT + 1ns, "2026-12-17T08:01:02.000000001Z"},
      {kT + 120us, "2026-12-17T08:01:02.00012Z"},
      {TimePoint() - 1ns, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatTimeNano(in), want);
}

// The rows with an offset name kT in another zone, except the one at 23:30 on 31 December, where
// taking off -01:00 carries the time into the next year.
TEST(TimeFmtTest, ParsesRfc3339) {
  struct Case {
    std::string_view in;
    TimePoint want;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", TimePoint()},
      {"2026-12-17T08:01:02Z", kT},
      {"2026-12-17T08:01:02.5Z", kT + 500ms},
      {"2026-12-17T08:01:02.123456789Z", kT + 123456789ns},
      {"2026-12-17T08:01:02.1234567891Z", kT + 123456789ns},  // below a nanosecond: dropped
      {"2026-12-17T09:01:02+01:00", kT},
      {"2026-12-17T02:31:02-05:30", kT},
      {"2026-12-17T08:01:02-00:00", kT},
      {"2026-12-31T23:30:00-01:00", sys_days(year(2027) / 1 / 1) + 30min},
      {"2024-02-29T00:00:00Z", sys_days(year(2024) / 2 / 29)},
      {"1969-12-31T23:59:59.999999999Z", TimePoint() - 1ns},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    // Comparing tick counts shows a mismatch as two plain numbers, which makes an error of a
    // single nanosecond visible.
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.in;
  }
}

// The rows fall into two groups: texts whose layout is wrong, which all get the same shape
// message, and well-formed texts with one value out of bounds, which get a reason naming it.
// "+026" guards against a sign being taken as part of the year.
TEST(TimeFmtTest, RefusesMalformedTimes) {
  const std::string_view shape =
      "want RFC 3339 text such as \"2026-12-17T08:01:02Z\" or \"2026-12-17T09:01:02.5+01:00\"";
  struct Case {
    std::string_view in;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", shape},
      {"2026-12-17", shape},
      {"2026-12-17 08:01:02Z", shape},
      {"2026-12-17t08:01:02Z", shape},
      {"2026-12-17T08:01:02", shape},
      {"2026-12-17T08:01:02z", shape},
      {"2026-12-17T08:01:02.Z", shape},
      {"2026-12-17T08:01:02Zjunk", shape},
      {"2026-12-17T08:01:02+0100", shape},
      {"2026-12-17T08:01:02+01", shape},
      {"2026-1-17T08:01:02Z", shape},
      {"+026-12-17T08:01:02Z", shape},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-12-17T24:00:00Z", "hour out of range"},
      {"2026-12-17T08:60:00Z", "minute out of range"},
      {"2026-12-17T08:01:60Z", "second out of range"},
      {"2026-12-17T08:01:02+24:00", "offset out of range"},
      {"2026-12-17T08:01:02+01:60", "offset out of range"},
      {"9999-12-31T23:59:59Z", "out of range"},
      {"0001-01-01T00:00:00Z", "out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    // The full text is compared, so the quoted input and the prefix are pinned along with the
    // reason.
    EXPECT_EQ(got.error().Text(), "parse time \"" + std::string(c.in) + "\": " + std::string(c.reason));
  }
}

TEST(TimeFmtTest, EdgesOfTheRange) {
  // The latest and earliest second that a time point holds still parse.
  auto hi = ParseTime("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(hi.has_value()) << hi.error().Text();
  EXPECT_EQ(*hi, TimePoint::max());
  // One nanosecond past TimePoint::max(), in the same second, so the check has to take the
  // fraction into account.
  EXPECT_FALSE(ParseTime("2262-04-11T23:47:16.854775808Z").has_value());
  EXPECT_TRUE(ParseTime("1677-09-21T00:12:44Z").has_value());
  // This is second -9223372037, which times 1,000,000,000 would fall below the 64-bit minimum; the
  // second after it still fits.
  EXPECT_FALSE(ParseTime("1677-09-21T00:12:43Z").has_value());
}

TEST(TimeFmtTest, FormatTimeParsesBackToTheSecond) {
  // The middle value tells floor from truncation: -1.5 s must come back as -2 s, not -1 s.
  for (TimePoint t : {kT + 987654321ns, TimePoint() - 1500ms, TimePoint(1893456000s)}) {
    auto back = ParseTime(FormatTime(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, std::chrono::floor<std::chrono::seconds>(t));
  }
}

TEST(FakeClockTest, SetAndAdvance) {
  FakeClock clock(kT);
  EXPECT_EQ(clock.Now(), kT);
  clock.Advance(90s);
  // 90 s after 08:01:02 is 08:02:32, so Advance has to add to the time set before.
  EXPECT_EQ(FormatTime(clock.Now()), "2026-12-17T08:02:32Z");
  clock.Set(TimePoint());
  EXPECT_EQ(clock.Now(), TimePoint());
  // A clock made without an argument starts at a fixed instant, so tests that rely on that default
  // get repeatable times.
  EXPECT_EQ(FormatTime(FakeClock().Now()), "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tarno::base
