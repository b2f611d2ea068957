/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Parsing strips the
 * sign, then adds up number-and-unit pairs as an unsigned magnitude and applies the sign last,
 * because the negative range reaches one further than the positive. Formatting also works on the
 * unsigned magnitude and shares one helper for trimmed fractions between its two layouts.
 */
#include "internal/base/duration.h"

#include <cstdint>
#include <optional>

#include "internal/base/quote.h"

namespace tarno::base {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|; the largest magnitude allowed

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; nullopt when their value exceeds kLimit.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying so that x * 10 cannot wrap. At the largest x allowed,
    // 922337203685477580, adding a digit 9 gives 9223372036854775809, which still fits in 64 bits
    // and is refused by the check below.
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes the digits after a decimal point. Digits beyond what fits are read but ignored:
// they are below a nanosecond for every unit.
struct Fraction {
  // The fraction is worth digits / scale: ".004" gives digits 4 and scale 1000, which keeps the
  // leading zeros.
  uint64_t digits = 0;
  double scale = 1;
};
Fraction LeadingFraction(std::string_view& s) {
  Fraction f;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Keeps stepping over digits after the limit, since any left behind would be taken for the
    // next number.
    if (overflow) continue;
    if (f.digits > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    f.digits = f.digits * 10 + static_cast<uint64_t>(s[i] - '0');
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign and the Greek mu look alike but are different characters with different bytes,
  // so both are listed.
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

// Appends the decimal digits of v / 10^prec after a point, trailing zeros dropped (nothing
// when the fraction is zero), and returns v / 10^prec.
uint64_t AppendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  // With v = 1500 and prec = 3, div is 1000 and frac 500; the digits "500" are trimmed to ".5" and
  // 1 is returned. Filling from the right keeps leading zeros, and a non-zero frac guarantees that
  // the trimming stops.
  uint64_t frac = v % div;
  if (frac != 0) {
    std::string digits(static_cast<size_t>(prec), '0');
    for (int i = prec - 1; i >= 0; --i, frac /= 10) digits[static_cast<size_t>(i)] = char('0' + frac % 10);
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out += digits;
  }
  return v / div;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "+0" and "-0" pass as well. Other numbers need a unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();
    size_t before = s.size();
    std::optional<uint64_t> v = LeadingInt(s);
    if (!v) return invalid();
    bool pre = s.size() != before;
    Fraction f;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      f = LeadingFraction(s);
      post = s.size() != before;
    }
    // One side of the point may be empty, as in "5.s" or ".5s", but not both, as in ".s".
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so "1h-30m" yields the unit "h-" and is refused
    // as unknown.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::optional<uint64_t> unit = UnitNanos(u);
    if (!unit) return Fail("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    // Dividing the limit tests the product without computing it: at most 2562047 whole hours fit,
    // so "3000000h" stops here.
    if (*v > kLimit / *unit) return invalid();
    uint64_t n = *v * *unit;
    if (f.digits > 0) {
      // Only the fraction goes through double; the whole part stays exact. For "5.6s", 6 * (1e9 /
      // 10) adds 600,000,000 to 5,000,000,000. The cast drops anything below a nanosecond.
      n += static_cast<uint64_t>(static_cast<double>(f.digits) *
                                 (static_cast<double>(*unit) / f.scale));
      if (n > kLimit) return invalid();
    }
    total += n;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));  // two's complement; kLimit fits
  // A magnitude of 2^63 is representable only with a minus sign.
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating after the conversion to unsigned gives 2^63 for the minimum value, where -n would
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (neg) out.push_back('-');
  if (u < 1'000'000'000) {
    int prec;
    std::string_view unit;
    if (u < 1'000) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3, unit = "\u00B5s";
    } else {
      prec = 6, unit = "ms";
    }
    // The fraction is split off first but printed after the whole part, hence the separate string.
    std::string frac;
    uint64_t whole = AppendFraction(frac, u, prec);
    out += std::to_string(whole);
    out += frac;
    out += unit;
    return out;
  }
  std::string frac;
  // For 90.5 seconds this leaves secs = 90 and frac = ".5", which print as "1m30.5s".
  uint64_t secs = AppendFraction(frac, u, 9);
  uint64_t hours = secs / 3600;
  uint64_t mins = secs / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once hours are printed, minutes follow even when zero, as in "1h0m0s".
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  out += std::to_string(secs % 60);
  out += frac;
  out += "s";
  return out;
}

}  // namespace tarno::base
