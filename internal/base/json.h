// JSON writing and reading on nlohmann-json (UTF-8 checks and repair: utf8.h).
//
// JsonDump writes compact JSON and never throws: text that is not valid UTF-8 is written
// with each bad sequence replaced by U+FFFD. JsonParse never throws either, and its errors
// give only the position (byte offset, line and column), never a piece of the input,
// because parsed files and request bodies can hold secrets. Only the light forward header
// of nlohmann is included here; code that builds or reads values includes
// <nlohmann/json.hpp> itself.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::base {

struct JsonOptions {
  // Write "<", ">" and "&" inside strings as \u003c, \u003e and \u0026, so that the output
  // can be embedded in HTML and is never sniffed as markup.
  bool escape_html = false;
};

// Compact JSON (no spaces, no trailing newline), object keys in the value's own order
// (sorted for nlohmann::json, insertion order for nlohmann::ordered_json).
std::string JsonDump(const nlohmann::json& value, JsonOptions options = {});
std::string JsonDump(const nlohmann::ordered_json& value, JsonOptions options = {});

// Where JsonParse stopped; carried as the payload of its errors (err.As<JsonErrorPosition>()).
// `offset` is 0-based; `line` and `column` are 1-based, the column counted in bytes.
struct JsonErrorPosition {
  size_t offset = 0;
  size_t line = 1;
  size_t column = 1;
};

// Arrays and objects nested deeper than this are refused, so that no later recursive walk
// (dump, copy, compare) of a parsed value can exhaust the stack.
inline constexpr size_t kJsonMaxDepth = 512;

// Parses one JSON value that may be surrounded by white space and nothing else. Strings
// must be valid UTF-8; a duplicate object key keeps its last value. Errors read like
// "invalid JSON at line 3, column 7".
Result<nlohmann::json> JsonParse(std::string_view text);

}  // namespace tarno::base
