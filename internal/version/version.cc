/*
 * Turns version texts into six-number keys and compares those. Parse strips one "v", separates the
 * suffix at the first "-", reads the suffix and then the three core numbers; a piece that does not
 * fit makes the whole text unparsable. Less and Ordered both rest on Parse, so they agree on which
 * texts count as versions.
 */
#include "internal/version/version.h"

#include <charconv>

namespace tarno::version {
namespace {

// Splits `s` at the first `sep`: {before, after, found}.
struct Cut {
  std::string_view before;
  std::string_view after;
  bool found;
};

// When `sep` is missing, `before` is all of `s`. "1-" gives an empty `after` with found true,
// which differs from "1".
Cut CutAt(std::string_view s, char sep) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + 1), true};
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string_view Version() { return TARNO_VERSION_TEXT; }

namespace detail {

std::optional<int64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars would accept a leading minus, so non-digits are refused beforehand.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;  // out of range
  return value;
}

bool IsGitAbbrev(std::string_view s) {
  if (s.size() < 2 || s[0] != 'g') return false;
  for (char c : s.substr(1)) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

}  // namespace detail

std::optional<Key> Parse(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  auto [core, suffix, has_suffix] = CutAt(v, '-');
  int64_t r = 1, n = 0, k = 0;

  if (has_suffix) {
    constexpr std::string_view kPre = "pre.";
    if (suffix.starts_with(kPre)) {
      // Zero sorts a pre-release below its release: 0.0.9-pre.1 is {0,0,9,0,1,0}, 0.0.9 is
      // {0,0,9,1,0,0}.
      r = 0;
      auto [number, rest, more] = CutAt(suffix.substr(kPre.size()), '-');
      auto pre = detail::Decimal(number);
      if (!pre) return std::nullopt;
      n = *pre;
      has_suffix = more;  // a "-" after the number leaves `rest` to read, even when empty
      suffix = rest;
    }
    if (has_suffix) {
      // For "pre.1-3-g1a2b3c" the suffix is now "3-g1a2b3c", giving count 3 and hash "g1a2b3c".
      // Further text stays in `hash`, so "4-gabc-5" fails on its second dash.
      auto [count, hash, dash] = CutAt(suffix, '-');
      if (!dash || !detail::IsGitAbbrev(hash)) return std::nullopt;
      auto commits = detail::Decimal(count);
      if (!commits) return std::nullopt;
      k = *commits;
    }
  }

  // At most three pieces: a third piece that still holds a dot fails Decimal.
  auto [major_text, after_major, dot1] = CutAt(core, '.');
  auto [minor_text, patch_text, dot2] = CutAt(after_major, '.');
  if (!dot1 || !dot2) return std::nullopt;
  auto major = detail::Decimal(major_text);
  auto minor = detail::Decimal(minor_text);
  auto patch = detail::Decimal(patch_text);
  if (!major || !minor || !patch) return std::nullopt;
  return Key{*major, *minor, *patch, r, n, k};
}

bool Less(std::string_view a, std::string_view b) {
  auto ka = Parse(a);
  auto kb = Parse(b);
  // Arrays compare lexicographically: the first differing position decides.
  return ka && kb && *ka < *kb;
}

bool Ordered(std::string_view v) { return Parse(v).has_value(); }

}  // namespace tarno::version
