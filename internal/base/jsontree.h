// A parsed JSON value that keeps every object member in input order, duplicates included.
//
// Decoders that fill a record from a document and must match member names the way our
// file formats define it (the exact name first, otherwise without regard to case; the
// last occurrence wins) cannot work from nlohmann::json, whose objects are sorted and
// merged. JsonParseTree gives them the members as written. Syntax errors are JsonParse's:
// position only, never a piece of the input.
//
// Thread-safety: pure functions; a JsonNode is plain data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarno::base {

struct JsonMember;

struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  // A number written as an integer literal that fits int64 has is_integer set and its value
  // in `integer`; every number also has its nearest double in `number`.
  bool is_integer = false;
  int64_t integer = 0;
  // A number written as an integer literal that is not negative and fits uint64 has
  // is_unsigned set and its exact value in `unsigned_integer`.
  bool is_unsigned = false;
  uint64_t unsigned_integer = 0;
  double number = 0;
  std::string string;
  std::vector<JsonNode> items;        // kArray
  std::vector<JsonMember> members;    // kObject, in input order, duplicates kept

  // "null", "bool", "number", "string", "array" or "object".
  std::string_view KindName() const;
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// Parses one JSON value surrounded by nothing but white space. Same acceptance and error
// texts as JsonParse.
Result<JsonNode> JsonParseTree(std::string_view text);

// Parses the first JSON value of `text` (after any white space) and reads nothing after
// it: what follows may be anything. Same acceptance as JsonParseTree for the value itself
// (valid UTF-8 in strings, lone surrogate escapes refused, kJsonMaxDepth); errors name
// only the byte offset: "invalid JSON at byte 12".
Result<JsonNode> JsonParseFirstTree(std::string_view text);

// Which of `names` an object member called `key` fills: the index of an exact match, else of
// the first name equal to `key` without regard to case (Unicode simple case folding, so the
// Kelvin sign matches "k"), else -1.
int JsonMatchKey(std::string_view key, std::span<const std::string_view> names);

}  // namespace tarno::base
