/*
 * Checks the hashes and MACs against fixed known answers, and the comparison and random functions
 * by their properties. Raw and hex results are linked through HexEncode and HexDecode, so an error
 * in that encoding would show up here too. The streaming digest is compared with the one-shot
 * digest of the same data.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/base/encoding.h"

namespace tarno::base {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
    EXPECT_EQ(Sha256(c.in), HexDecode(c.hex).value());
  }
  // Binary-safe: an embedded NUL is hashed, not a terminator.
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key_hex, msg, mac_hex;
  };
  // Keys are given in hex because they may hold unprintable bytes. The last key, 262 hex digits,
  // decodes to 131 bytes, which exceeds SHA-256's 64-byte block.
  const Case cases[] = {
      // test case 1
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      // test case 2: key shorter than the block
      {HexEncode("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // test case 6: key longer than the block, hashed first
      {std::string(262, 'a'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(HmacSha256(HexDecode(c.key_hex).value(), c.msg)), c.mac_hex);
  }
}

TEST(ConstantTimeEqual, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"Secret", "secret", false},
      {"secret", "secret2", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // compares past a NUL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Swapping the arguments catches a comparison that reads only as far as one side's length, as
    // with "secret" and "secret2".
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

TEST(RandomBytes, LengthAndNoRepeats) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(1).size(), 1u);
  EXPECT_EQ(RandomBytes(100000).size(), 100000u);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandomBytes(16));
  // Sixteen random bytes are 128 bits, so a repeat within 100 draws is practically impossible. A
  // generator returning the same bytes each time would leave a set of size 1.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tarno::base

namespace tarno::base {
namespace {

TEST(Sha256StreamTest, PiecesGiveTheDigestOfTheWhole) {
  const std::string whole(100'000, 'x');
  // The sizes cover single bytes, pieces that straddle the 64-byte hash block, and one call for
  // everything. 100,000 is not a multiple of 7 or 4096, so those runs end with a short piece of 5
  // and 1696 bytes; substr cuts it to what is left.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, whole.size()}) {
    Sha256Stream s;
    for (size_t at = 0; at < whole.size(); at += piece) s.Update(std::string_view(whole).substr(at, piece));
    EXPECT_EQ(s.Hex(), Sha256Hex(whole)) << piece;
  }
  // Hex() without any Update must equal the digest of the empty string.
  Sha256Stream empty;
  EXPECT_EQ(empty.Hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tarno::base
