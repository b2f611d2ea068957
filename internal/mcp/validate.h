// Checks a JSON value against the JSON Schemas that schema.h builds.
//
// Keywords understood: "type" (a name or a list of names: "null", "boolean", "integer",
// "number", "string", "array", "object"), "properties", "required", "additionalProperties"
// (false, true or a schema) and "items"; others (such as "description") are ignored.
// "integer" is a number with a whole value within the signed 64-bit range (5 and 5.0 are
// integers, 5.5 and 2^63 are not); "number" is any number.
//
// The first failure is returned, its text naming the place as a JSON Pointer:
//   "missing required property \"vm\"", "/timeout_s: want integer, got string",
//   "unexpected property \"x\"".
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace tarno::mcp {

base::Status Validate(const nlohmann::ordered_json& schema, const nlohmann::json& value);
base::Status Validate(const nlohmann::ordered_json& schema, const nlohmann::ordered_json& value);

}  // namespace tarno::mcp
