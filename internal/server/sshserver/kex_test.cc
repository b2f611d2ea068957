/*
 * Checks the key exchange pieces one at a time, with no socket and no running server. Offer builds
 * the KEXINIT values for the negotiation and guess tests, while the curve, mpint and derivation
 * tests feed bytes straight in. Results are compared either with exact encodings and error texts
 * or with each other, since fresh X25519 keys differ on every run.
 */
#include "internal/server/sshserver/kex.h"

#include <gtest/gtest.h>

namespace tarno::server::sshserver {
namespace {

// Both directions get the same cipher and compression lists, so one expected cipher per case is
// enough. The MAC and language lists are not set.
KexInit Offer(std::vector<std::string> kex, std::vector<std::string> host_key,
              std::vector<std::string> ciphers, std::vector<std::string> comp = {"none"}) {
  KexInit m;
  m.cookie = std::string(16, 'c');
  m.kex = std::move(kex);
  m.host_key = std::move(host_key);
  // The argument is moved into the s2c list first and c2s then copies that list, so neither ends
  // up empty.
  m.enc_c2s = m.enc_s2c = std::move(ciphers);
  m.comp_c2s = m.comp_s2c = std::move(comp);
  return m;
}

TEST(KexTest, NegotiationTakesTheClientsFirstCommonName) {
  const std::string kCurve(kKexCurve25519), kCert(kHostKeyCertEd25519), kChacha(kChaChaPoly),
      kGcm(kAesGcm);
  // An empty error means the case must succeed; with an error set, cipher is not looked at. In the
  // first case the client lists AES-GCM before ChaCha20 and the server the reverse, so AES-GCM is
  // expected. In the third, the strict-kex marker is the only shared name, and the result must
  // still be a refusal.
  struct Case {
    std::string name;
    KexInit client, server;
    std::string cipher;  // chosen both ways, or
    std::string error;   // the refusal
  } cases[] = {
      {"client order wins",
       Offer({kCurve}, {"ssh-ed25519", kCert}, {kGcm, kChacha}),
       Offer({kCurve}, {kCert}, {kChacha, kGcm}), kGcm, ""},
      {"markers are skipped",
       Offer({std::string(kStrictKexClient), "ext-info-c", kCurve}, {kCert}, {kChacha}),
       Offer({kCurve, std::string(kStrictKexServer)}, {kCert}, {kChacha}), kChacha, ""},
      {"a marker is never chosen",
       Offer({std::string(kStrictKexServer)}, {kCert}, {kChacha}),
       Offer({kCurve, std::string(kStrictKexServer)}, {kCert}, {kChacha}), "",
       "ssh: no common key exchange algorithm"},
      {"no certificate host key",
       Offer({kCurve}, {"ssh-ed25519"}, {kChacha}), Offer({kCurve}, {kCert}, {kChacha}), "",
       "ssh: no common host key algorithm"},
      {"only ChaCha20 against an AES-GCM-only offer",
       Offer({kCurve}, {kCert}, {kChacha}), Offer({kCurve}, {kCert}, {kGcm}), "",
       "ssh: no common client to server cipher algorithm"},
      {"compression required",
       Offer({kCurve}, {kCert}, {kGcm}, {"zlib"}), Offer({kCurve}, {kCert}, {kGcm}), "",
       "ssh: no common compression algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Negotiate(c.client, c.server);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << a.error().Text();
      EXPECT_EQ(a->kex, kCurve);
      EXPECT_EQ(a->host_key, kCert);
      EXPECT_EQ(a->cipher_c2s, c.cipher);
      EXPECT_EQ(a->cipher_s2c, c.cipher);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Text(), c.error);
    }
  }
}

TEST(KexTest, GuessIsRightOnlyWhenBothFirstNamesMatch) {
  // Later names may differ, as x and k2 do in the first check; the same names in another order
  // make the guess wrong.
  const KexInit a = Offer({"curve25519-sha256", "x"}, {"k1"}, {});
  EXPECT_TRUE(GuessedRight(a, Offer({"curve25519-sha256"}, {"k1", "k2"}, {})));
  EXPECT_FALSE(GuessedRight(a, Offer({"x", "curve25519-sha256"}, {"k1"}, {})));
  EXPECT_FALSE(GuessedRight(a, Offer({"curve25519-sha256"}, {"k2", "k1"}, {})));
}

TEST(KexTest, Curve25519AgreesAndRefusesBadPoints) {
  auto a = X25519Key::Generate();
  auto b = X25519Key::Generate();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Public().size(), 32u);
  auto ab = a->Shared(b->Public());
  auto ba = b->Shared(a->Public());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  // Two broken sides could agree on zeros, so equality alone proves too little.
  EXPECT_NE(*ab, std::string(32, '\0'));
  for (const std::string& bad : {std::string(31, 'x'), std::string(33, 'x'),
                                 std::string(32, '\0')}) {  // the zero point: all-zero secret
    auto s = a->Shared(bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "ssh: bad curve25519 public key");
  }
}

TEST(KexTest, SharedSecretIsAnMpint) {
  // Leading zero bytes are dropped: 00 00 7f becomes length 1 and the byte 7f.
  EXPECT_EQ(EncodeSharedSecret(std::string("\x00\x00\x7f", 3)), std::string("\0\0\0\x01\x7f", 5));
  // 0x80 has its top bit set, so a zero byte goes in front to keep the number positive, which
  // makes the length 2.
  EXPECT_EQ(EncodeSharedSecret("\x80"), std::string("\0\0\0\x02\0\x80", 6));
}

TEST(KexTest, DerivedKeysDifferByLetterAndFitTheCipher) {
  const std::string k = EncodeSharedSecret(std::string(32, '\x42'));
  const std::string h(32, 'h'), sid(32, 's');
  DirectionKeys c2s, s2c, gcm;
  // The cipher is set before DeriveKeys runs, because the key and IV sizes follow from it.
  c2s.cipher = s2c.cipher = kChaChaPoly;
  gcm.cipher = kAesGcm;
  DeriveKeys(k, h, sid, 'A', c2s);
  DeriveKeys(k, h, sid, 'B', s2c);
  DeriveKeys(k, h, sid, 'A', gcm);
  EXPECT_EQ(c2s.key.size(), 64u);  // extended past one SHA-256 output
  EXPECT_TRUE(c2s.iv.empty());
  EXPECT_NE(c2s.key, s2c.key);
  EXPECT_EQ(gcm.key.size(), 32u);
  EXPECT_EQ(gcm.iv.size(), 12u);
  // The first 32 bytes are one hash of the same input whatever the cipher.
  EXPECT_EQ(c2s.key.substr(0, 32), gcm.key);
  DirectionKeys again;
  again.cipher = kChaChaPoly;
  DeriveKeys(k, h, std::string(32, 't'), 'A', again);
  EXPECT_NE(again.key, c2s.key);  // the session id is part of every key
}

}  // namespace
}  // namespace tarno::server::sshserver
