#include "internal/server/api/casefold.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarno::server::api {
namespace {

// The next code point of `s` from `*i`, folded; U+FFFD for an ill-formed sequence.
UChar32 NextFolded(std::string_view s, int32_t* i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), *i, static_cast<int32_t>(s.size()), c);
  if (c < 0) c = 0xFFFD;
  return u_foldCase(c, U_FOLD_CASE_DEFAULT);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  int32_t i = 0, j = 0;
  const auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
  while (i < na && j < nb) {
    if (NextFolded(a, &i) != NextFolded(b, &j)) return false;
  }
  return i == na && j == nb;
}

}  // namespace tarno::server::api
