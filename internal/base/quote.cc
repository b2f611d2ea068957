/*
 * Makes arbitrary bytes printable by walking them one decoded code point at a time. DecodeRune
 * drives every walk: it reports at least one byte even for bad input, so the loops always advance.
 * Quote and CapValue share CutPoint for the length limit, but only the quoting path escapes
 * anything; CapValue keeps the bytes as they are.
 */
#include "internal/base/quote.h"

#include <cstdint>

namespace tarno::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits, highest first and zero-padded: v = 0xA with 2 digits gives
// "0a". `digits` may be at most 8, the width of `v`.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// `raw` holds the bytes `r` was decoded from. The quote and the backslash are printable, so the
// switch must catch them before the IsPrintable test.
void AppendEscaped(std::string& out, char32_t r, std::string_view raw) {
  switch (r) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (IsPrintable(r)) {
    out.append(raw);
  } else if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// The length of the longest prefix of `s` of at most `max` bytes that splits no valid UTF-8
// sequence; bytes that are not valid UTF-8 count one each.
size_t CutPoint(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t at = 0;
  while (at < s.size()) {
    DecodedRune d = DecodeRune(s.substr(at));
    // With max = 200, a three-byte character at offset 198 would end at 201, so the cut is 198.
    // Stopping here also keeps the cost independent of the text's full length.
    if (at + d.size > max) break;
    at += d.size;
  }
  return at;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  // Empty input reports size 1 too, so callers test for empty before they advance.
  constexpr DecodedRune kBad{0xFFFD, 1, false};
  if (s.empty()) return kBad;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so none of
  // them may lead.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (s.size() < n) return kBad;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kBad;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below its minimum of 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  return {r, n, true};
}

std::string Quote(std::string_view s) {
  const size_t cut = CutPoint(s, kQuoteMaxBytes);
  if (cut == s.size()) return QuoteWhole(s);
  std::string out = QuoteWhole(s.substr(0, cut));
  // Added outside the quotes, so it cannot be confused with a "…" in the value.
  out += kCutMark;
  return out;
}

std::string CapValue(std::string_view s) {
  const size_t cut = CutPoint(s, kQuoteMaxBytes);
  if (cut == s.size()) return std::string(s);
  std::string out(s.substr(0, cut));
  out += kCutMark;
  return out;
}

std::string QuoteWhole(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscaped(out, d.rune, s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) return true;
    // The space needs its own test because IsPrintable accepts it.
    if (d.rune == ' ' || d.rune == '=' || d.rune == '"' || !IsPrintable(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

}  // namespace tarno::base
