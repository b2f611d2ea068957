// Quoted text as messages and log records print it.
//
// Quote gives the %q form of message formats: the text in double quotes, with backslash
// escapes for quotes, backslashes and every code point that is not printable, and \xNN for
// each byte that is not part of valid UTF-8. NeedsQuoting says when a log value cannot be
// written bare.
//
// A quoted value shows at most its first kQuoteMaxBytes bytes, then "…" after the closing
// quote: values come from files and peers, and a value of megabytes must not make a
// megabyte-long error or log line. QuoteWhole is for texts that are not one value (a log
// message, an error's text, which quotes its own values).
//
// Pure functions without state; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarno::base {

// The most bytes of a value that Quote and CapValue show.
inline constexpr size_t kQuoteMaxBytes = 200;

// Marks a value cut by Quote or CapValue.
inline constexpr std::string_view kCutMark = "\u2026";  // "…"

// "\"...\"" with \a \b \f \n \r \t \v \\ \" escapes; other control bytes as \xNN, other
// code points that are not printable as \uXXXX or \UXXXXXXXX, and bytes of invalid UTF-8 as
// \xNN. Printable code points are kept as they are. A text longer than kQuoteMaxBytes is
// quoted up to the last whole code point within its first kQuoteMaxBytes bytes, and "…"
// follows the closing quote.
std::string Quote(std::string_view s);

// Quote without the cap.
std::string QuoteWhole(std::string_view s);

// `s` unchanged when it is at most kQuoteMaxBytes long; otherwise its first bytes as Quote
// keeps them, followed by "…". For values written bare.
std::string CapValue(std::string_view s);

// True when `s` cannot stand bare as a key=value value: it is empty or holds a space, '=',
// '"', a code point that is not printable, or invalid UTF-8.
bool NeedsQuoting(std::string_view s);

// Letters, marks, numbers, punctuation, symbols (Unicode general categories L, M, N, P, S)
// and the ASCII space.
bool IsPrintable(char32_t r);

// One code point decoded from the front of a non-empty `s`. An invalid, overlong, surrogate
// or truncated sequence gives valid = false, rune U+FFFD and size 1 (its first byte).
struct DecodedRune {
  char32_t rune;
  size_t size;
  bool valid;
};
DecodedRune DecodeRune(std::string_view s);

}  // namespace tarno::base
