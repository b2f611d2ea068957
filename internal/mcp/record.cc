/*
 * Holds the parts of record decoding that need no template: the place and wording of an error, and
 * the range check behind integer fields. FromJson lengthens a pointer by one key or list index per
 * level it enters. On a mismatch it hands the pointer reached to DecodeError.
 */
#include "internal/mcp/record.h"

#include <cmath>

#include <fmt/format.h>

namespace tarno::mcp::detail {

std::string PointerAppend(std::string_view base, std::string_view key) {
  std::string out(base);
  out += '/';
  for (char c : key) {
    // One pass over the key, so an escape just written is not escaped again: "a/b~c" becomes
    // "a~1b~0c".
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

std::string_view KindOf(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

}  // namespace

base::Error DecodeError(std::string_view pointer, std::string_view want,
                        const nlohmann::json& got) {
  if (pointer.empty()) return base::Error(fmt::format("want {}, got {}", want, KindOf(got)));
  return base::Error(fmt::format("{}: want {}, got {}", pointer, want, KindOf(got)));
}

std::optional<int64_t> IntegerIn(const nlohmann::json& j, int64_t lo, uint64_t hi) {
  // A uint64_t field passes 2^64-1 as `hi`, but the result is an int64_t, so the cap is 2^63-1.
  const uint64_t top = std::min<uint64_t>(hi, std::numeric_limits<int64_t>::max());
  // `lo` is not compared on this path, so callers must pass `lo` <= 0, as FromJson does.
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    if (u > top) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  int64_t v;
  if (j.is_number_integer()) {
    v = j.get<int64_t>();
  } else if (j.is_number_float()) {
    // A number written with a fraction or an exponent still counts when its value is whole.
    const double d = j.get<double>();
    // Checked before the cast, which is undefined outside int64_t's range. 2^63 itself is one past
    // the maximum, hence >=.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -0x1p63 || d >= 0x1p63) {
      return std::nullopt;
    }
    v = static_cast<int64_t>(d);
  } else {
    return std::nullopt;
  }
  // The sign is tested first because a negative value cast to uint64_t would look huge and be
  // refused.
  if (v < lo || (v >= 0 && static_cast<uint64_t>(v) > top)) return std::nullopt;
  return v;
}

}  // namespace tarno::mcp::detail
