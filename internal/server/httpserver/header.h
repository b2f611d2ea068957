// Header fields of a request or a response.
//
// Names compare without regard to case and keep the spelling they were first added with;
// the order of addition is kept, so responses go out in the order handlers set them.
//
// Thread-safety: a plain value; external synchronization for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarno::server::httpserver {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every value of `name` with `value`, at the place of the first one.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name` after the existing fields.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Makes room for `n` fields, so that adding that many allocates no more room.
  void Reserve(size_t n) { fields_.reserve(n); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);

// Whether `s` is a token, as field names, methods and cookie names are spelled: one or more
// letters, digits and "!#$%&'*+-.^_`|~".
bool IsToken(std::string_view s);

}  // namespace tarno::server::httpserver
