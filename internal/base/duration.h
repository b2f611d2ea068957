// Durations in the text form that configuration keys and log records use.
//
// The syntax is an optional sign followed by one or more decimal numbers, each with an
// optional fraction and a unit: "ns", "us" (also "µs" with either micro sign), "ms", "s",
// "m", "h", as in "720h", "1h30m", "2.5h", "-1.5s"; "0" alone is zero. There is no day unit.
// FormatDuration prints the form ParseDuration reads: "2160h0m0s", "2m0s", "1.5s", "1ms".
//
// Pure functions without state; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::base {

using Duration = std::chrono::nanoseconds;

// Parses `s`. Failures: "time: invalid duration <quoted>" (malformed or out of the range of
// Duration), "time: missing unit in duration <quoted>", "time: unknown unit <quoted> in duration <quoted>";
// the quoted texts are the unit and the whole input.
Result<Duration> ParseDuration(std::string_view s);

// Below one second, the value in the largest unit that keeps it at least 1 ("1.5µs",
// "100ns", "250ms"); from one second up, hours, minutes and seconds with the fraction of a
// second trimmed of trailing zeros ("1h0m0s", "1m30.5s"); zero is "0s".
std::string FormatDuration(Duration d);

}  // namespace tarno::base
