/*
 * Converts bytes to hex or Base64 text and back. Both decoders check every character and the
 * length before they build any output, so their conversion loops can use the looked-up digit
 * values without testing them again; only the leftover bits of a Base64 text are checked
 * afterwards. The four Base64 variants come down to two questions, which alphabet and whether to
 * pad, and the encoder and decoder ask both through the same helpers. The decode tables are
 * derived from the alphabet strings the encoder indexes, so the two directions cannot drift apart.
 */
#include "internal/base/encoding.h"

#include <array>
#include <cstdint>

namespace tarno::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Gives 0 to 15 for a digit of either case and -1 for anything else; HexDecode uses the sign as
// its validity test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable MakeDecodeTable(std::string_view alphabet) {
  DecodeTable t{};
  // Zero is a real digit value (that of 'A'), so characters outside the alphabet need a negative
  // mark.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    // The cast to unsigned char keeps the index within 0 to 255 where char is signed. Positions
    // end at 63, so they fit int8_t.
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr DecodeTable kStdDecode = MakeDecodeTable(kStdAlphabet);
constexpr DecodeTable kUrlDecode = MakeDecodeTable(kUrlAlphabet);

bool IsUrl(Base64Variant v) { return v == Base64Variant::kUrl || v == Base64Variant::kUrlUnpadded; }
bool IsPadded(Base64Variant v) { return v == Base64Variant::kStandard || v == Base64Variant::kUrl; }

std::unexpected<Error> BadBase64(size_t offset) {
  return Failf("invalid base64 at offset {}", offset);
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, so that the shift below gives 0 to 15 for bytes from 0x80 up: 0xfe becomes 'f' and
    // 'e'.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.resize(text.size() / 2);
  // Report a bad digit before an odd length: it is the more useful of the two.
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0) return Failf("invalid hex digit at offset {}", i);
  }
  if (text.size() % 2 != 0) return Fail("invalid hex: odd length");
  for (size_t i = 0; i < out.size(); ++i) {
    // The loop above has ruled out -1, so each pair forms one byte: "ff" gives 15 << 4 | 15 = 255.
    out[i] = static_cast<char>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64Variant variant) {
  const std::string_view alpha = IsUrl(variant) ? kUrlAlphabet : kStdAlphabet;
  const bool pad = IsPadded(variant);
  std::string out;
  // Four characters for each group of three bytes, begun groups included: 4 bytes reserve 8.
  // Unpadded text may use less.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char stops a byte such as 0xfb from being sign-extended over its
  // neighbours in the 24-bit group.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += alpha[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters, with four zero bits at the low end: 'f' (0x66) gives 25 and
    // 32, "Zg". Base64Decode insists on those zeros.
    const uint32_t v = byte(i) << 16;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Variant variant) {
  const DecodeTable& table = IsUrl(variant) ? kUrlDecode : kStdDecode;
  // Length without the padding. It stays equal to the full length for unpadded variants, whose "="
  // then fails the table lookup.
  size_t body = text.size();
  if (IsPadded(variant)) {
    // At most two "=" and only at the end; any other "=" is refused as a bad character.
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
  }
  for (size_t i = 0; i < body; ++i) {
    if (table[static_cast<unsigned char>(text[i])] < 0) return BadBase64(i);
  }
  // A truncated text is reported at its end.
  if (IsPadded(variant) ? text.size() % 4 != 0 : body % 4 == 1) return BadBase64(text.size());

  std::string out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  for (size_t i = 0; i < body; ++i) {
    acc = acc << 6 | static_cast<uint32_t>(table[static_cast<unsigned char>(text[i])]);
    if (i % 4 == 3) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      // Starting each group from zero leaves only the final group's bits in acc for the switch
      // below.
      acc = 0;
    }
  }
  // A final group of two or three characters holds one or two bytes; the bits left over
  // must be zero, or two texts would decode to the same bytes.
  switch (body % 4) {
    case 2:
      // Two characters carry 12 bits, 8 of them data. "Zg" gives 0x660, which yields 0x66; "Zh"
      // gives 0x661 and is refused at offset 1.
      if (acc & 0x0f) return BadBase64(body - 1);
      out += static_cast<char>(acc >> 4);
      break;
    case 3:
      // Three characters carry 18 bits, 16 of them data, so two must be zero.
      if (acc & 0x03) return BadBase64(body - 1);
      out += static_cast<char>(acc >> 10);
      out += static_cast<char>(acc >> 2);
      break;
    // Only a remainder of 0 gets here, since the length check has already refused 1.
    default:
      break;
  }
  return out;
}

}  // namespace tarno::base
