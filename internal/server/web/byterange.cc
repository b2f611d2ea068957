/*
 * Reads a Range header against a file size in stages: the unit, the list, then the one range left.
 * Each stage returns as soon as it has an answer, so the arithmetic at the end can rely on a
 * non-zero size and a single non-empty range.
 */
#include "internal/server/web/byterange.h"

#include <charconv>
#include <optional>
#include <vector>

#include "internal/server/httpserver/header.h"

namespace tarno::server::web {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, no sign, no overflow.
std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end check is what rejects a tail: in "0-1-2"
  // the last part is "1-2", and parsing halts after the "1".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr RangeDecision kWhole{};
constexpr RangeDecision kUnsatisfiable{RangeAnswer::kUnsatisfiable, 0, 0};

}  // namespace

RangeDecision DecideRange(std::string_view header, uint64_t size) {
  header = Trim(header);
  if (header.empty()) return kWhole;
  auto eq = header.find('=');
  if (eq == std::string_view::npos) return kUnsatisfiable;
  if (!httpserver::EqualFold(Trim(header.substr(0, eq)), "bytes")) return kWhole;
  // Must come before size - 1 below, which would wrap for zero.
  if (size == 0) return kWhole;

  std::vector<std::string_view> ranges;
  std::string_view rest = header.substr(eq + 1);
  while (true) {
    auto comma = rest.find(',');
    auto one = Trim(rest.substr(0, comma));
    if (!one.empty()) ranges.push_back(one);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ranges.empty()) return kUnsatisfiable;
  if (ranges.size() > 1) return kWhole;

  std::string_view range = ranges.front();
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return kUnsatisfiable;
  std::string_view first_text = Trim(range.substr(0, dash));
  std::string_view last_text = Trim(range.substr(dash + 1));

  if (first_text.empty()) {
    // The last n bytes.
    auto n = Number(last_text);
    if (!n || *n == 0) return kUnsatisfiable;
    // Clamped so that size - len cannot wrap: the last 500 of 100 bytes gives start 0, length 100.
    uint64_t len = *n < size ? *n : size;
    return {RangeAnswer::kPartial, size - len, len};
  }
  auto first = Number(first_text);
  if (!first) return kUnsatisfiable;
  uint64_t last = size - 1;
  if (!last_text.empty()) {
    auto l = Number(last_text);
    if (!l || *l < *first) return kUnsatisfiable;
    if (*l < last) last = *l;
  }
  // Keeps the length at least one: with size 100 and first 100, last is 99 and the length would be
  // 0.
  if (*first >= size) return kUnsatisfiable;
  return {RangeAnswer::kPartial, *first, last - *first + 1};
}

}  // namespace tarno::server::web
