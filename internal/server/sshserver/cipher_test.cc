#include "internal/server/sshserver/cipher.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace tarno::server::sshserver {
namespace {

std::unique_ptr<PacketCipher> Make(std::string_view cipher, bool sealing, char fill = 1) {
  DirectionKeys keys;
  keys.cipher = cipher;
  keys.key.assign(CipherKeySize(cipher), fill);
  keys.iv.assign(CipherIvSize(cipher), static_cast<char>(fill + 1));
  auto c = NewPacketCipher(keys, sealing);
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

// A packet made by an independent implementation of ChaCha20 (the original 64-bit
// counter and nonce layout) and Poly1305: key bytes 0..63 (K_2 then K_1), sequence number
// 7, payload "\x5ehello, chacha", padding bytes 0..8.
TEST(CipherTest, ChaChaPolyOpensAPacketMadeElsewhere) {
  DirectionKeys keys;
  keys.cipher = kChaChaPoly;
  for (int i = 0; i < 64; ++i) keys.key.push_back(static_cast<char>(i));
  auto c = NewPacketCipher(keys, false);
  ASSERT_TRUE(c);
  auto wire = base::HexDecode(
      "a39afcb221187d2622ef45724c0ed391b4e7b22c35b033327be53a8bb109ce4a65705f8649436c81cacd270e");
  ASSERT_TRUE(wire);
  EXPECT_EQ((*c)->PacketLength(7, wire->substr(0, 4)), 24u);
  auto parsed = ParsePacket(**c, 7, *wire);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  ASSERT_TRUE(parsed->has_value());
  EXPECT_EQ((*parsed)->payload, "\x5ehello, chacha");
  EXPECT_EQ((*parsed)->consumed, wire->size());
  // The same bytes under another sequence number fail: the nonce is the sequence number.
  auto other = ParsePacket(**c, 8, *wire);
  EXPECT_FALSE(other && other->has_value());
}

TEST(CipherTest, SealedPacketsOpenOnTheOtherSide) {
  for (std::string_view name : {std::string_view("plain"), kChaChaPoly, kAesGcm}) {
    SCOPED_TRACE(name);
    auto seal = name == "plain" ? NewPlainCipher() : Make(name, true);
    auto open = name == "plain" ? NewPlainCipher() : Make(name, false);
    std::string wire;
    const std::vector<size_t> sizes = {1, 2, 15, 16, 17, 255, 4096, 32 * 1024 + 13};
    for (size_t i = 0; i < sizes.size(); ++i) {
      seal->Seal(static_cast<uint32_t>(100 + i), std::string(sizes[i], static_cast<char>('a' + i)),
                 wire);
    }
    std::string_view rest = wire;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Fed one byte short first: the reader waits for the rest.
      auto head = ParsePacket(*open, static_cast<uint32_t>(100 + i), rest.substr(0, 4));
      ASSERT_TRUE(head);
      EXPECT_FALSE(head->has_value());
      auto p = ParsePacket(*open, static_cast<uint32_t>(100 + i), rest);
      ASSERT_TRUE(p) << p.error().Text();
      ASSERT_TRUE(p->has_value());
      EXPECT_EQ((*p)->payload, std::string(sizes[i], static_cast<char>('a' + i)));
      // Whole blocks, and at least 4 bytes of padding.
      const uint32_t len = open->PacketLength(static_cast<uint32_t>(100 + i), rest.substr(0, 4));
      EXPECT_TRUE(open->Aligned(len));
      EXPECT_GE(len - 1 - sizes[i], 4u);
      rest.remove_prefix((*p)->consumed);
    }
    EXPECT_TRUE(rest.empty());
  }
}

TEST(CipherTest, EveryAlteredByteIsRefused) {
  for (std::string_view name : {kChaChaPoly, kAesGcm}) {
    SCOPED_TRACE(name);
    std::string wire;
    Make(name, true)->Seal(3, "payload of a packet", wire);
    for (size_t i = 0; i < wire.size(); ++i) {
      std::string bad = wire;
      bad[i] ^= 0x20;
      auto open = Make(name, false);
      auto p = ParsePacket(*open, 3, bad);
      // A changed length may ask for more bytes than there are; otherwise it is refused.
      if (p && !p->has_value()) continue;
      ASSERT_FALSE(p) << "byte " << i;
      EXPECT_TRUE(p.error().Is(ErrBadPacket));
    }
    // Another key refuses it too.
    auto other = Make(name, false, 9);
    auto p = ParsePacket(*other, 3, wire);
    EXPECT_FALSE(p && p->has_value());
  }
}

TEST(CipherTest, AesGcmNonceAdvancesPerPacket) {
  auto seal = Make(kAesGcm, true);
  std::string first, second;
  seal->Seal(0, "same payload", first);
  seal->Seal(0, "same payload", second);
  EXPECT_NE(first.substr(4), second.substr(4));
  auto open = Make(kAesGcm, false);
  // Out of order, the second packet does not open with the first nonce.
  auto p = ParsePacket(*open, 0, second);
  EXPECT_FALSE(p && p->has_value());
}

TEST(CipherTest, LengthLimitsAndPadding) {
  auto plain = NewPlainCipher();
  struct Case {
    uint32_t len;
    bool ok;
  } cases[] = {{4, false}, {12, true}, {34996, true}, {35004, false}, {13, false},
               {0xffffffff, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(CheckPacketLength(*plain, c.len).has_value(), c.ok) << c.len;
  }
  auto gcm = Make(kAesGcm, false);
  EXPECT_TRUE(CheckPacketLength(*gcm, 34992));
  EXPECT_FALSE(CheckPacketLength(*gcm, 35008));
  EXPECT_FALSE(CheckPacketLength(*gcm, 24));  // not a whole number of AES blocks

  // Padding below 4 bytes, or leaving no payload, is refused.
  EXPECT_FALSE(Unpad(std::string("\x03" "abcdefg", 8)));
  EXPECT_FALSE(Unpad(std::string("\x07" "abcdefg", 8)));
  auto ok = Unpad(std::string("\x04" "xyz" "pppp", 8));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "xyz");
}

}  // namespace
}  // namespace tarno::server::sshserver
