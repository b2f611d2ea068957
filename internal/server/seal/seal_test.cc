/*
 * Tests sealing and opening through the public functions, using SealWith just once to make the
 * nonce source fail. Error texts are compared whole, so rewording a message breaks these tests.
 * Damaged inputs are built either by editing a real sealed value or by encoding raw bytes with
 * Prefixed.
 */
#include "internal/server/seal/seal.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"

namespace tarno::server::seal {
namespace {

const std::string kKey(32, '\x42');
// Has a valid length, so opening with it gets past the key check and fails at authentication.
const std::string kOtherKey(32, '\x43');
constexpr std::string_view kAuthText =
    "open: sealed value failed authentication — key_encryption_key is not the key this was "
    "sealed with, or the stored value was altered";

// Gives arbitrary bytes a valid prefix and Base64 body, so a case can reach the length and
// authentication checks.
std::string Prefixed(std::string_view blob) {
  return "v1:" + base::Base64Encode(blob, base::Base64Variant::kStandard);
}

TEST(SealTest, RoundTripsAndLengthsFollowTheFormat) {
  // Sealing adds 28 bytes, and Base64 turns each started group of 3 into 4 characters: 4 plaintext
  // bytes make 32, so 11 groups and 44 characters. That row's zero byte and 0xff show that the
  // text is handled by length, not up to a terminator.
  struct Case {
    std::string plain;
    size_t sealed_len;
  } cases[] = {
      {"", 3 + 40},                  // 28 bytes: nonce and tag only
      {std::string(100, 'x'), 175},  // 3 + 4 * ceil(128 / 3)
      {std::string("a\0b\xff", 4), 3 + 44},
  };
  for (const auto& c : cases) {
    auto sealed = Seal(kKey, c.plain);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    EXPECT_EQ(sealed->size(), c.sealed_len);
    EXPECT_TRUE(IsSealed(*sealed));
    auto opened = Open(kKey, *sealed);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, c.plain);
  }
}

TEST(SealTest, FreshNonceEachTime) {
  auto a = Seal(kKey, "secret");
  auto b = Seal(kKey, "secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*Open(kKey, *a), "secret");
  EXPECT_EQ(*Open(kKey, *b), "secret");
}

TEST(SealTest, TrailingLineBreaksAreSkipped) {
  auto sealed = Seal(kKey, "pem");
  ASSERT_TRUE(sealed);
  std::string s = *sealed;
  // Offset 10 is seven characters into the Base64 body, so this covers a break in the middle of a
  // group as well as the one at the end.
  s.insert(10, "\r\n");
  EXPECT_EQ(*Open(kKey, s + "\n"), "pem");
}

TEST(SealTest, SealErrors) {
  // 16 bytes would be a valid AES-128 key, but only 32 are accepted.
  auto short_key = Seal(std::string(16, 'k'), "x");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Text(), "key encryption key must be 32 bytes, got 16");

  const base::Error source_down("entropy pool unavailable");
  auto failed = detail::SealWith(kKey, "x", [&](std::span<unsigned char>) -> base::Status {
    return base::Fail(source_down);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "seal: nonce: entropy pool unavailable");
  EXPECT_TRUE(base::Is(failed.error(), source_down));
}

TEST(SealTest, OpenErrorsInCheckOrder) {
  auto good = Seal(kKey, "hello");
  ASSERT_TRUE(good);
  std::string tampered = *good;
  // Changes one character of the body to another valid Base64 letter, so decoding succeeds and
  // only authentication can notice.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';

  // Rows with two faults pin the order: a short key with a missing prefix reports the prefix.
  // Lengths 11 and 12 straddle the truncation limit, and 27 is one byte short of nonce plus tag.
  struct Case {
    const char* name;
    std::string key;
    std::string sealed;
    std::string want;
  } cases[] = {
      {"no prefix", kKey, "v2:AAAA", "open: unrecognized sealed format"},
      {"too short for prefix", kKey, "v1", "open: unrecognized sealed format"},
      {"prefix checked before key", "short", "plain text", "open: unrecognized sealed format"},
      {"space in body", kKey, "v1:AAAA AAAA", "open: sealed value is not valid base64"},
      {"tab in body", kKey, "v1:AAAA\tAAAA", "open: sealed value is not valid base64"},
      {"base64 checked before key", "short", "v1:!!!!", "open: sealed value is not valid base64"},
      {"bad key", std::string(31, 'k'), *good, "key encryption key must be 32 bytes, got 31"},
      {"11 bytes", kKey, Prefixed(std::string(11, 'n')), "open: sealed value is truncated"},
      {"empty body", kKey, "v1:", "open: sealed value is truncated"},
      {"12 bytes", kKey, Prefixed(std::string(12, 'n')), std::string(kAuthText)},
      {"27 bytes", kKey, Prefixed(std::string(27, 'n')), std::string(kAuthText)},
      {"other key", kOtherKey, *good, std::string(kAuthText)},
      {"altered byte", kKey, tampered, std::string(kAuthText)},
  };
  for (const auto& c : cases) {
    auto r = Open(c.key, c.sealed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST(SealTest, EveryBodyByteIsAuthenticated) {
  auto good = Seal(kKey, "0123456789");
  ASSERT_TRUE(good);
  auto blob = base::Base64Decode(good->substr(3), base::Base64Variant::kStandard);
  ASSERT_TRUE(blob);
  // The blob is 12 + 10 + 16 = 38 bytes, so the flipped bit visits nonce, ciphertext and tag in
  // turn, each time on a fresh copy.
  for (size_t i = 0; i < blob->size(); ++i) {
    std::string b = *blob;
    b[i] ^= 0x01;
    auto r = Open(kKey, Prefixed(b));
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().Text(), kAuthText) << "byte " << i;
  }
}

TEST(SealTest, IsSealed) {
  // A bare prefix counts as sealed although Open rejects it: this looks at the prefix alone.
  EXPECT_TRUE(IsSealed("v1:"));
  EXPECT_TRUE(IsSealed("v1:abc"));
  EXPECT_FALSE(IsSealed("v1"));
  EXPECT_FALSE(IsSealed("-----BEGIN"));
  EXPECT_FALSE(IsSealed(""));
}

}  // namespace
}  // namespace tarno::server::seal
