#include "internal/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace tarno::base {
namespace {

// Length of the well-formed sequence at text[i], or 0 with *bad set to the length of the
// maximal ill-formed subpart there (at least 1).
size_t Utf8SequenceAt(std::string_view text, size_t i, size_t* bad) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      *bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(text[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
    if (!ok) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Whether the 8 * N bytes at p are all below 0x80.
template <size_t N>
bool AllAscii(const char* p) {
  uint64_t w[N];
  std::memcpy(w, p, sizeof w);
  uint64_t any = 0;
  for (uint64_t x : w) any |= x;
  return (any & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t bad = 0;
  for (size_t i = 0; i < text.size();) {
    // Runs of ASCII, most of any text, a word or four at a time: byte by byte, a megabyte
    // of it took four milliseconds.
    while (i + 32 <= text.size() && AllAscii<4>(text.data() + i)) i += 32;
    while (i + 8 <= text.size() && AllAscii<1>(text.data() + i)) i += 8;
    if (i == text.size()) break;
    const size_t n = Utf8SequenceAt(text, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t bad = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(text, i, &bad);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xef\xbf\xbd");
      i += bad;
    }
  }
  return out;
}

}  // namespace tarno::base
