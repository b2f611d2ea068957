#include "internal/base/jsontree.h"

#include <optional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_internal.h"
#include "internal/base/quote.h"

namespace tarno::base {
namespace {

using Json = nlohmann::json;

// Builds a JsonNode from parser events. Pointers on the stack stay valid because a
// container only grows while it is the innermost open one.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  JsonNode& root() { return root_; }

  bool null() override {
    Place();
    return true;
  }
  bool boolean(bool v) override {
    JsonNode* n = Place();
    n->kind = JsonNode::Kind::kBool;
    n->boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    JsonNode* n = Place();
    SetNumber(n, true, v, static_cast<double>(v));
    if (v >= 0) {
      n->is_unsigned = true;
      n->unsigned_integer = static_cast<uint64_t>(v);
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    const bool fits = v <= static_cast<number_unsigned_t>(INT64_MAX);
    JsonNode* n = Place();
    SetNumber(n, fits, fits ? static_cast<int64_t>(v) : 0, static_cast<double>(v));
    n->is_unsigned = true;
    n->unsigned_integer = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    SetNumber(Place(), false, 0, v);
    return true;
  }
  bool string(string_t& v) override {
    JsonNode* n = Place();
    n->kind = JsonNode::Kind::kString;
    n->string = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (!Deeper()) return false;
    JsonNode* n = Place();
    n->kind = JsonNode::Kind::kObject;
    stack_.push_back(n);
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!Deeper()) return false;
    JsonNode* n = Place();
    n->kind = JsonNode::Kind::kArray;
    stack_.push_back(n);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    error_at_ = position;
    // 406: a number too large for a double, the one error that is not a syntax error.
    out_of_range_ = e.id == 406;
    return false;
  }

  // Where parsing stopped on an error: nlohmann's 1-based byte count.
  size_t error_byte() const { return error_at_; }
  // The same as a 0-based offset of the offending input.
  size_t error_offset() const { return error_at_ > 0 ? error_at_ - 1 : 0; }
  bool too_deep() const { return too_deep_; }
  bool out_of_range() const { return out_of_range_; }

 private:
  static void SetNumber(JsonNode* n, bool is_integer, int64_t i, double d) {
    n->kind = JsonNode::Kind::kNumber;
    n->is_integer = is_integer;
    n->integer = i;
    n->number = d;
  }

  bool Deeper() {
    if (stack_.size() >= kJsonMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  JsonNode* Place() {
    if (stack_.empty()) return &root_;
    JsonNode* top = stack_.back();
    if (top->kind == JsonNode::Kind::kArray) return &top->items.emplace_back();
    return &top->members.emplace_back(JsonMember{std::move(key_), JsonNode{}}).value;
  }

  JsonNode root_;
  std::vector<JsonNode*> stack_;
  std::string key_;
  size_t error_at_ = 0;
  bool too_deep_ = false;
  bool out_of_range_ = false;
};

// `s` folded for case-insensitive comparison with an ASCII name: ASCII letters upper-cased,
// and the four non-ASCII letters whose case partners are ASCII (Kelvin sign, long s, dotted
// and dotless i) mapped to them. nullopt when `s` holds any other non-ASCII letter, which
// no ASCII name can match.
std::optional<std::string> FoldToAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s.substr(i));
    switch (r.rune) {
      case U'\u212A': out.push_back('K'); break;
      case U'\u017F': out.push_back('S'); break;
      case U'\u0130':
      case U'\u0131': out.push_back('I'); break;
      default: return std::nullopt;
    }
    i += r.size;
  }
  return out;
}

}  // namespace

std::string_view JsonNode::KindName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "null";
}

Result<JsonNode> JsonParseTree(std::string_view text) {
  // One pass, with JsonParse's checks and error texts: the same depth check first, then
  // the same parser (strict: nothing but white space after the value) reporting the same
  // positions through the event interface.
  if (const size_t at = json_internal::TooDeepAt(text); at != std::string_view::npos) {
    return Fail(json_internal::TooDeepError(text, at));
  }
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    if (builder.out_of_range()) return Fail(json_internal::NumberOutOfRangeError());
    return Fail(json_internal::SyntaxError(text, builder.error_byte()));
  }
  return std::move(builder.root());
}

Result<JsonNode> JsonParseFirstTree(std::string_view text) {
  TreeBuilder builder;
  bool ok = false;
  try {
    // Not strict: the parser stops after the first value and leaves the rest unread.
    ok = Json::sax_parse(text.begin(), text.end(), &builder,
                         nlohmann::detail::input_format_t::json, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (builder.too_deep()) return Fail("JSON nested too deeply");
  if (!ok) return Fail(fmt::format("invalid JSON at byte {}", builder.error_offset()));
  return std::move(builder.root());
}

int JsonMatchKey(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  const std::optional<std::string> folded = FoldToAscii(key);
  if (!folded) return -1;
  for (size_t i = 0; i < names.size(); ++i) {
    if (FoldToAscii(names[i]) == folded) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace tarno::base
