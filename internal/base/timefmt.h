// Wall-clock times as RFC 3339 text in UTC.
//
// FormatTime gives the form stored in the database and shown in API answers, whole seconds
// with a "Z": "2026-12-17T08:01:02Z". FormatTimeMillis is the time of a log record:
// "2026-12-17T08:01:02.123Z". ParseTime reads any RFC 3339 time with "Z" or a numeric
// offset and an optional fraction of a second, and returns it as a point in time.
//
// Times are std::chrono::system_clock points, whose range is about the years 1678 to 2261;
// ParseTime refuses times outside it. Pure functions without state; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::base {

using TimePoint = std::chrono::system_clock::time_point;

// UTC, truncated to whole seconds (toward the past).
std::string FormatTime(TimePoint t);

// UTC, truncated to whole milliseconds (toward the past); always three fraction digits.
std::string FormatTimeMillis(TimePoint t);

// UTC with as many fraction digits as are not trailing zeros (none for a whole second, at
// most nine): "2026-12-17T08:01:02.5Z". The API's JSON times.
std::string FormatTimeNano(TimePoint t);

// "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)", normalised to UTC. Fraction digits
// beyond nanoseconds are ignored. Failures: "parse time <quoted>: <reason>".
Result<TimePoint> ParseTime(std::string_view s);

}  // namespace tarno::base
