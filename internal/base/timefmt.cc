/*
 * Turns system_clock points into UTC text and back. The formatters floor the time to their own
 * precision, then share one path: split it into calendar fields, print them, and add a fraction
 * where wanted and the "Z". Parsing runs the other way in stages: the layout is matched up to the
 * end of the text, then the date and clock values are checked, and last they are summed to
 * seconds, shifted by the offset and tested for overflow.
 */
#include "internal/base/timefmt.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace tarno::base {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// Flooring to days instead of cutting toward zero keeps secs within 0..86399 before 1970 too: t =
// -1 s gives day -1 and secs 86399, which is 1969-12-31 23:59:59.
Civil ToCivil(std::chrono::sys_seconds t) {
  auto day = floor<days>(t);
  std::chrono::year_month_day ymd{day};
  int64_t secs = (t - day).count();
  return Civil{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
               unsigned(secs / 3600), unsigned(secs / 60 % 60), unsigned(secs % 60)};
}

std::string FormatCivil(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Exactly `n` ASCII digits at `pos`.
std::optional<int> Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatTime(TimePoint t) {
  return FormatCivil(ToCivil(floor<seconds>(t))) + "Z";
}

std::string FormatTimeMillis(TimePoint t) {
  auto ms = floor<milliseconds>(t);
  auto secs = floor<seconds>(ms);
  return fmt::format("{}.{:03}Z", FormatCivil(ToCivil(secs)), (ms - secs).count());
}

std::string FormatTimeNano(TimePoint t) {
  auto ns = floor<std::chrono::nanoseconds>(t);
  auto secs = floor<seconds>(ns);
  std::string out = FormatCivil(ToCivil(secs));
  auto frac = (ns - secs).count();
  if (frac != 0) {
    // Pad first, strip second: 120000 ns becomes "000120000" and then "00012". Since frac is not
    // zero, a digit other than '0' is sure to be found.
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

Result<TimePoint> ParseTime(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("parse time {}: {}", Quote(s), why));
  };
  constexpr std::string_view kShape =
      "want RFC 3339 text such as \"2026-12-17T08:01:02Z\" or \"2026-12-17T09:01:02.5+01:00\"";
  auto year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2),
       hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  // A value in second proves that s has at least 19 bytes, so the separators may be indexed, but
  // only after the missing-value tests.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return fail(kShape);
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100'000'000;
    // The first digit weighs 100,000,000 ns, so ".5" gives 500,000,000. After nine digits scale is
    // 0 and further digits add nothing.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10) {
      nanos += (s[pos] - '0') * scale;
    }
    if (pos == start) return fail(kShape);
  }
  int offset = 0;  // seconds east of UTC
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':') return fail(kShape);
    if (*oh > 23 || *om > 59) return fail("offset out of range");
    // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800. Subtracting it below moves 02:31:02 forward
    // to 08:01:02 UTC.
    offset = (*oh * 60 + *om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail(kShape);
  }
  if (pos != s.size()) return fail(kShape);

  // Tested before ymd.ok(), which would also fail on a bad month and so report it as a bad day.
  if (*month < 1 || *month > 12) return fail("month out of range");
  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                                  std::chrono::day(unsigned(*day))};
  if (!ymd.ok()) return fail("day out of range");
  if (*hour > 23) return fail("hour out of range");
  if (*minute > 59) return fail("minute out of range");
  if (*second > 59) return fail("second out of range");

  int64_t secs = std::chrono::sys_days(ymd).time_since_epoch() / seconds(1) +
                 *hour * 3600 + *minute * 60 + *second - offset;
  // Years 0000-9999 stay far inside 64-bit seconds; only the nanosecond count can overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Taking nanos off kMax first keeps the test itself from overflowing. With nanos = 854775807 the
  // limit is second 9223372036; one nanosecond more lowers it to 9223372035. At the low end the
  // division rounds toward zero, so -9223372036 is the earliest second accepted.
  if (secs > (kMax - nanos) / 1'000'000'000 || secs < kMin / 1'000'000'000) {
    return fail("out of range");
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(secs * 1'000'000'000 + nanos)));
}

}  // namespace tarno::base
