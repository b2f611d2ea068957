/*
 * Tests the hex and Base64 conversions in both directions. Tables pin exact texts and error
 * messages, while the round-trip tests feed generated bytes through an encoder and its decoder.
 * The failure tables also fix which error wins when a text has several defects, and the offset it
 * reports.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace tarno::base {
namespace {

using namespace std::string_literals;

TEST(Hex, EncodesLowercaseAndRoundTrips) {
  // All 256 byte values in order, NUL included, so the hex text must begin with 00010203 and end
  // with feff.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  const std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(HexDecode(hex).value(), all);
  EXPECT_EQ(HexEncode(""), "");
}

// Runs good and bad texts through one loop. "00 1" holds a space and is also fine in length, while
// "abc" has only valid digits, so its odd length is what gets reported.
TEST(Hex, DecodeTable) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // bytes, or the error text
  };
  // The s suffix matters for bytes that include NUL: a plain literal would convert to a string
  // that ends at the first NUL, here an empty one.
  const Case cases[] = {
      {"", true, ""},
      {"00ff10", true, "\x00\xff\x10"s},
      {"ABcdEf", true, "\xab\xcd\xef"},
      {"abc", false, "invalid hex: odd length"},
      {"0g", false, "invalid hex digit at offset 1"},
      {"00 1", false, "invalid hex digit at offset 2"},
      {"0x00", false, "invalid hex digit at offset 1"},
  };
  for (const auto& c : cases) {
    auto got = HexDecode(c.in);
    // ASSERT rather than EXPECT, because the next line reads the value or the error according to
    // c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want) << c.in;
  }
}

// Checks each input against all four variants, then decodes each text with the variant that made
// it. The inputs leave remainders of 0, 1 and 2 bytes after the groups of three, so every ending
// of the encoder is used.
TEST(Base64, EncodeTable) {
  struct Case {
    std::string in;
    std::string std_padded, std_raw, url_padded, url_raw;
  };
  // "\xfb\xff" exercises the two alphabet differences ("+/" against "-_").
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {"\x00\x00\x00\x00"s, "AAAAAA==", "AAAAAA", "AAAAAA==", "AAAAAA"},
  };
  // For "\xfb\xff" the six-bit values are 62, 63 and 60. The first two are where the alphabets
  // differ, and the third is '8' in both.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, Base64Variant::kStandard), c.std_padded);
    EXPECT_EQ(Base64Encode(c.in, Base64Variant::kStandardUnpadded), c.std_raw);
    EXPECT_EQ(Base64Encode(c.in, Base64Variant::kUrl), c.url_padded);
    EXPECT_EQ(Base64Encode(c.in, Base64Variant::kUrlUnpadded), c.url_raw);
    EXPECT_EQ(Base64Decode(c.std_padded, Base64Variant::kStandard).value(), c.in);
    EXPECT_EQ(Base64Decode(c.std_raw, Base64Variant::kStandardUnpadded).value(), c.in);
    EXPECT_EQ(Base64Decode(c.url_padded, Base64Variant::kUrl).value(), c.in);
    EXPECT_EQ(Base64Decode(c.url_raw, Base64Variant::kUrlUnpadded).value(), c.in);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string data;
  // 151 is odd, so the first 256 entries hold each byte value once, in a scattered order: 7, 158,
  // 53 and so on.
  for (int i = 0; i < 300; ++i) data += static_cast<char>((i * 151 + 7) & 0xff);
  for (auto v : {Base64Variant::kStandard, Base64Variant::kStandardUnpadded, Base64Variant::kUrl,
                 Base64Variant::kUrlUnpadded}) {
    for (size_t n = 0; n < 10; ++n) {
      // Slice n starts at 20n and is 8n + 1 bytes long, so lengths run from 1 to 73 and cover each
      // remainder modulo 3. The last slice ends at 253, within the 300 bytes.
      const std::string in = data.substr(n * 20, n + 1 + n * 7);
      auto out = Base64Decode(Base64Encode(in, v), v);
      ASSERT_TRUE(out.has_value()) << n;
      EXPECT_EQ(*out, in);
    }
  }
}

// Each text breaks a rule of its variant, and the offset shows which check caught it. A missing or
// short padding is reported at the text's length, a foreign character at its own place, and
// non-zero leftover bits at the last character before the padding.
TEST(Base64, StrictDecodeRejects) {
  using V = Base64Variant;
  struct Case {
    std::string in;
    V variant;
    std::string error;
  };
  // The character scan runs before the length check: "Zm9v\nYmFy" has 9 characters, a length that
  // is itself refused, yet the report is offset 4, the line break. In "Z===" two "=" are stripped
  // as padding and the third is found at offset 1.
  const Case cases[] = {
      // padding
      {"Zg", V::kStandard, "invalid base64 at offset 2"},  // missing padding
      {"Zm8", V::kUrl, "invalid base64 at offset 3"},
      {"Zg=", V::kStandard, "invalid base64 at offset 3"},
      {"Zg==", V::kStandardUnpadded, "invalid base64 at offset 2"},  // padding where none
      {"Zm8=", V::kUrlUnpadded, "invalid base64 at offset 3"},
      {"Z===", V::kStandard, "invalid base64 at offset 1"},
      {"====", V::kStandard, "invalid base64 at offset 0"},
      {"Zg==Zg==", V::kStandard, "invalid base64 at offset 2"},  // padding in the middle
      {"Z=g=", V::kStandard, "invalid base64 at offset 1"},
      // length
      {"Z", V::kStandardUnpadded, "invalid base64 at offset 1"},
      {"Zm9vY", V::kUrlUnpadded, "invalid base64 at offset 5"},
      // alphabet
      {"-_8=", V::kStandard, "invalid base64 at offset 0"},
      {"+/8", V::kUrlUnpadded, "invalid base64 at offset 0"},
      {"Zm9v\nYmFy", V::kStandardUnpadded, "invalid base64 at offset 4"},
      {"Zm9v YmF", V::kStandardUnpadded, "invalid base64 at offset 4"},
      {"Zm\x00v"s, V::kStandard, "invalid base64 at offset 2"},
      // non-zero bits after the last byte
      {"Zh==", V::kStandard, "invalid base64 at offset 1"},
      {"Zm9=", V::kStandard, "invalid base64 at offset 2"},
      {"Zh", V::kUrlUnpadded, "invalid base64 at offset 1"},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.in, c.variant);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace tarno::base
