// Stored times: RFC 3339 UTC text with whole seconds ("2026-01-02T03:04:05Z"). One format
// for every writer, so that comparing two stored times as text compares the times.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/timefmt.h"
#include "internal/server/store/records.h"

namespace tarno::server::store {

inline std::string timeText(base::TimePoint t) { return base::FormatTime(t); }

// A stored time; text that does not parse reads as the zero base::TimePoint{}, never an error.
inline base::TimePoint parseTime(std::string_view text) {
  auto t = base::ParseTime(text);
  return t ? *t : base::TimePoint{};
}

// A nullable stored time: NULL is absent.
inline std::optional<base::TimePoint> parseNullTime(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parseTime(*text);
}

}  // namespace tarno::server::store
