/*
 * Keeps fields in one vector and finds them by a linear scan that compares names through
 * EqualFold, so a name may occur more than once. Get and Values return views into the stored
 * strings, which a later change to the header can leave dangling. IsToken stands apart, answering
 * from a table built at compile time; Set and Add do not consult it.
 */
#include "internal/server/httpserver/header.h"

#include <algorithm>
#include <array>

#include "internal/base/ascii.h"

namespace tarno::server::httpserver {

bool EqualFold(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

namespace {

// The bytes of a token, as a table: checked for every byte of every field of every response.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Where char is signed, byte 0xE9 would index at -23; the cast makes it 233, an entry that is
    // false.
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.emplace_back(v);
  }
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // Only the value is replaced, so the field keeps its place and its earlier spelling.
  it->second.assign(value);
  // Erasing starts after the kept field: with A=1, B=2, a=3, setting A to 9 leaves A=9, B=2.
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

}  // namespace tarno::server::httpserver
