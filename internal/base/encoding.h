// Hex and Base64 text forms of binary data.
//
// Bytes travel as std::string / std::string_view and may hold any value, NUL included.
// Decoders are strict: they accept exactly the texts their encoder can produce, so a
// decoded value has one text form. Their errors name a byte offset, never the input,
// because the input is often a secret.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::base {

// Lowercase hexadecimal, two characters per byte.
std::string HexEncode(std::string_view bytes);

// Accepts upper- and lowercase digits. Fails on an odd length or a character that is not a
// hex digit.
Result<std::string> HexDecode(std::string_view text);

enum class Base64Variant {
  kStandard,          // alphabet "+/", padded with "="
  kStandardUnpadded,  // alphabet "+/", no padding
  kUrl,               // alphabet "-_", padded with "="
  kUrlUnpadded,       // alphabet "-_", no padding
};

std::string Base64Encode(std::string_view bytes, Base64Variant variant);

// Strict decoding for `variant`: only that alphabet; no white space or line breaks; padded
// variants need the exact padding (length a multiple of four, "=" only as the last one or
// two characters), unpadded variants refuse any "="; the unused low bits of the last
// character must be zero (so "QQ==" decodes but "QR==" does not).
Result<std::string> Base64Decode(std::string_view text, Base64Variant variant);

}  // namespace tarno::base
