// What JsonParse and JsonParseTree share so that both accept the same texts and word their
// errors alike. Inside the base package only.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::base::json_internal {

// Offset of the first bracket that opens level kJsonMaxDepth + 1, or npos. Malformed text
// is left to the parser; this only has to count brackets outside strings.
size_t TooDeepAt(std::string_view text);
// "JSON nested too deeply at line L, column C" for the bracket at `at`.
Error TooDeepError(std::string_view text, size_t at);
// The error for the parser's failure at `byte` (1-based, as nlohmann counts; one past the
// end when the input ran out), with its JsonErrorPosition payload.
Error SyntaxError(std::string_view text, size_t byte);
// A number too large for a double (nlohmann gives no position for it).
Error NumberOutOfRangeError();

}  // namespace tarno::base::json_internal
