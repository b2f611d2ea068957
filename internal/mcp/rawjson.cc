#include "internal/mcp/rawjson.h"

#include <string>

#include <nlohmann/json.hpp>

namespace tarno::mcp {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// End of the string literal that opens at s[i] (one past its closing quote).
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value that starts at s[i].
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // A number or a literal runs to the next delimiter.
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The key that a string literal spells, escapes resolved.
std::string KeyOf(std::string_view literal) {
  std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  try {
    return nlohmann::json::parse(literal).get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// The last member `key` of the object whose text is `object`.
std::optional<std::string_view> Member(std::string_view object, std::string_view key) {
  size_t i = SkipSpace(object, 0);
  if (i >= object.size() || object[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = SkipSpace(object, i + 1);
  while (i < object.size() && object[i] == '"') {
    const size_t key_end = SkipString(object, i);
    const bool match = KeyOf(object.substr(i, key_end - i)) == key;
    i = SkipSpace(object, key_end);
    if (i >= object.size() || object[i] != ':') return std::nullopt;
    const size_t value_start = SkipSpace(object, i + 1);
    const size_t value_end = SkipValue(object, value_start);
    if (match) found = object.substr(value_start, value_end - value_start);
    i = SkipSpace(object, value_end);
    if (i < object.size() && object[i] == ',') i = SkipSpace(object, i + 1);
  }
  return found;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view json,
                                          std::initializer_list<std::string_view> path) {
  std::optional<std::string_view> at = json;
  for (std::string_view key : path) {
    at = Member(*at, key);
    if (!at) return std::nullopt;
  }
  return at;
}

}  // namespace tarno::mcp
