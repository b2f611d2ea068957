// Quoted text as messages and log records print it.
//
// Quote gives the %q form of message formats: the text in double quotes, with backslash
// escapes for quotes, backslashes and every code point that is not printable, and \xNN for
// each byte that is not part of valid UTF-8. NeedsQuoting says when a log value cannot be
// written bare.
//
// Pure functions without state; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarno::base {

// "\"...\"" with \a \b \f \n \r \t \v \\ \" escapes; other control bytes as \xNN, other
// code points that are not printable as \uXXXX or \UXXXXXXXX, and bytes of invalid UTF-8 as
// \xNN. Printable code points are kept as they are.
std::string Quote(std::string_view s);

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
