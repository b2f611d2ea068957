// The text of a member of a JSON document exactly as it was sent.
//
// JSON-RPC asks a server to echo a request's id unchanged, and MCP to echo a progress token
// unchanged. A parsed number is no longer the text that was sent (a large integer or a
// fraction loses digits in a double), so those values are echoed as the bytes that came in.
//
// Thread-safety: pure functions.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

namespace tarno::mcp {

// The text of the value at `path` (a chain of object keys from the top) inside `json`, or
// nullopt when a step is missing or is not an object. Keys are compared after unescaping;
// where a key occurs more than once the last occurrence counts, as the parser keeps it.
// REQUIRES: `json` is well-formed JSON (it has been parsed already); the result is a view
// into it.
std::optional<std::string_view> RawMember(std::string_view json,
                                          std::initializer_list<std::string_view> path);

}  // namespace tarno::mcp
