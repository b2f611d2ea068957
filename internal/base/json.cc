/*
 * Turns nlohmann values into compact text and text back into values, handing failures to the
 * caller as Error results. Reading has two stages: a linear bracket scan refuses text nested past
 * kJsonMaxDepth before the recursive-value parser builds anything, then nlohmann parses and its
 * exceptions become errors. Failures with a known place go through ParseFailure, which derives
 * line and column from a byte offset and attaches them as payload. Writing uses one template for
 * both key orders, with HTML escaping as a last pass over the finished text.
 */
#include "internal/base/json.h"

#include <nlohmann/json.hpp>

#include "internal/base/json_internal.h"

namespace tarno::base {
namespace {

std::string EscapeHtml(std::string out) {
  // In JSON text these bytes can only occur inside strings, so a plain replacement is exact.
  size_t extra = 0;
  // An escaped byte grows from one to six, hence 5 extra: "<a>" needs 3 + 10 = 13 bytes.
  for (char c : out) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return out;
  std::string res;
  res.reserve(out.size() + extra);
  for (char c : out) {
    switch (c) {
      case '<':
        res += "\\u003c";
        break;
      case '>':
        res += "\\u003e";
        break;
      case '&':
        res += "\\u0026";
        break;
      default:
        res += c;
    }
  }
  return res;
}

template <typename J>
std::string Dump(const J& value, JsonOptions options) {
  std::string out = value.dump(-1, ' ', false, J::error_handler_t::replace);
  if (options.escape_html) out = EscapeHtml(std::move(out));
  return out;
}

JsonErrorPosition PositionAt(std::string_view text, size_t offset) {
  JsonErrorPosition pos;
  pos.offset = offset < text.size() ? offset : text.size();
  size_t line_start = 0;
  for (size_t i = 0; i < pos.offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  // For "{\n  x" and offset 4 the second line starts at 2, so the column is 4 - 2 + 1 = 3.
  pos.column = pos.offset - line_start + 1;
  return pos;
}

std::unexpected<Error> ParseFailure(std::string_view what, std::string_view text, size_t offset) {
  const JsonErrorPosition pos = PositionAt(text, offset);
  return Fail(
      Error::WithPayload(fmt::format("{} at line {}, column {}", what, pos.line, pos.column), pos));
}

}  // namespace

namespace json_internal {

size_t TooDeepAt(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Tested after the increment: 512 open brackets pass, the 513th is reported.
      if (++depth > kJsonMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

Error TooDeepError(std::string_view text, size_t at) {
  return ParseFailure("JSON nested too deeply", text, at).error();
}

Error SyntaxError(std::string_view text, size_t byte) {
  // `byte` counts from 1 and is one past the end when the input ran out.
  const size_t offset = byte > 0 ? byte - 1 : 0;
  // For "[1," the parser fails at byte 4, so offset 3 equals the size and the input ran out.
  if (offset >= text.size()) return ParseFailure("unexpected end of JSON input", text, offset).error();
  return ParseFailure("invalid JSON", text, offset).error();
}

Error NumberOutOfRangeError() { return Error("invalid JSON: number out of range"); }

}  // namespace json_internal

std::string JsonDump(const nlohmann::json& value, JsonOptions options) {
  return Dump(value, options);
}

std::string JsonDump(const nlohmann::ordered_json& value, JsonOptions options) {
  return Dump(value, options);
}

Result<nlohmann::json> JsonParse(std::string_view text) {
  if (const size_t at = json_internal::TooDeepAt(text); at != std::string_view::npos) {
    return Fail(json_internal::TooDeepError(text, at));
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // e.what() quotes the input; only its position is used.
    return Fail(json_internal::SyntaxError(text, e.byte));
  } catch (const nlohmann::json::exception&) {
    // Only a number too large for a double gets here; nlohmann gives no position for it.
    return Fail(json_internal::NumberOutOfRangeError());
  }
}

}  // namespace tarno::base
