#include <gtest/gtest.h>

#include <thread>

#include "internal/base/encoding.h"
#include "internal/sshkey/sshkey.h"
#include "internal/sshkey/sshkey_testutil.h"
#include "internal/sshkey/wire.h"

namespace tarno::sshkey {
namespace {

using base::Base64Variant;

constexpr KeyAlgo kAllAlgos[] = {KeyAlgo::kEd25519, KeyAlgo::kEcdsaP256, KeyAlgo::kEcdsaP384,
                                 KeyAlgo::kEcdsaP521, KeyAlgo::kRsa};

Signer Load(const std::string& pem) {
  auto s = ParsePrivateKey(pem);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : Signer();
}

std::string SigAlgorithm(const std::string& sig) {
  WireReader r(sig);
  return std::string(*r.String("alg"));
}

TEST(SignerTest, SignsAndVerifiesWithEveryAlgorithm) {
  struct Case {
    KeyAlgo algo;
    std::string_view requested;
    std::string_view used;
  } cases[] = {
      {KeyAlgo::kEd25519, "", "ssh-ed25519"},
      {KeyAlgo::kEcdsaP256, "", "ecdsa-sha2-nistp256"},
      {KeyAlgo::kEcdsaP384, "", "ecdsa-sha2-nistp384"},
      {KeyAlgo::kEcdsaP521, "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
      {KeyAlgo::kRsa, "", "rsa-sha2-512"},
      {KeyAlgo::kRsa, "rsa-sha2-256", "rsa-sha2-256"},
  };
  for (const auto& c : cases) {
    Signer s = Load(testutil::GeneratePem(c.algo));
    ASSERT_TRUE(s);
    auto sig = s.Sign("data", c.requested);
    ASSERT_TRUE(sig) << c.used << ": " << sig.error().Text();
    EXPECT_EQ(SigAlgorithm(*sig), c.used);
    EXPECT_TRUE(s.Public().Verify("data", *sig)) << c.used;
    auto wrong = s.Public().Verify("datA", *sig);
    ASSERT_FALSE(wrong) << c.used;
    EXPECT_EQ(wrong.error().Text(), "signature does not verify");
    EXPECT_FALSE(s.Public().Verify("data", *sig + "x")) << c.used;
  }
}

TEST(SignerTest, RefusesAlgorithmsThatDoNotFit) {
  Signer rsa = Load(testutil::GeneratePem(KeyAlgo::kRsa));
  Signer ed = Load(testutil::GeneratePem(KeyAlgo::kEd25519));
  Signer ec = Load(testutil::GeneratePem(KeyAlgo::kEcdsaP256));
  auto sha1 = rsa.Sign("x", "ssh-rsa");
  ASSERT_FALSE(sha1);
  EXPECT_EQ(sha1.error().Text(), "signature algorithm \"ssh-rsa\" is not accepted for an RSA key");
  auto cross = ed.Sign("x", "ecdsa-sha2-nistp256");
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().Text(),
            "signature algorithm \"ecdsa-sha2-nistp256\" does not fit a ssh-ed25519 key");

  // A signature labelled "ssh-rsa" is refused before any arithmetic.
  auto good = rsa.Sign("x", "rsa-sha2-256");
  ASSERT_TRUE(good);
  WireReader r(*good);
  (void)*r.String("alg");
  WireWriter relabelled;
  relabelled.String("ssh-rsa");
  relabelled.String(*r.String("sig"));
  auto st = rsa.Public().Verify("x", relabelled.Bytes());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "signature algorithm \"ssh-rsa\" (SHA-1) is not accepted");
  // A signature of one key type is not checked against another's.
  auto ed_sig = ed.Sign("x");
  ASSERT_TRUE(ed_sig);
  auto mismatch = ec.Public().Verify("x", *ed_sig);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(),
            "signature algorithm \"ssh-ed25519\" does not fit a ecdsa-sha2-nistp256 key");
}

TEST(SignerTest, ConcurrentSigningWithOneKey) {
  for (KeyAlgo algo : {KeyAlgo::kEd25519, KeyAlgo::kEcdsaP256, KeyAlgo::kRsa}) {
    const Signer s = Load(testutil::GeneratePem(algo));
    std::atomic<int> good{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < 20; ++i) {
            const std::string data = "message " + std::to_string(t) + "/" + std::to_string(i);
            auto sig = s.Sign(data);
            if (sig && s.Public().Verify(data, *sig)) good.fetch_add(1);
          }
        });
      }
    }
    EXPECT_EQ(good.load(), 160) << KeyTypeName(algo);
  }
}

TEST(PrivateKeyTest, ReadsPemForms) {
  for (KeyAlgo algo : kAllAlgos) {
    for (bool traditional : {false, true}) {
      if (traditional && algo == KeyAlgo::kEd25519) continue;  // PKCS#8 only
      const std::string pem = testutil::GeneratePem(algo, traditional);
      ASSERT_EQ(pem.starts_with("-----BEGIN PRIVATE KEY-----"), !traditional);
      // White space around the armour and CRLF line ends are read too.
      std::string crlf;
      for (char c : pem) {
        if (c == '\n') crlf += '\r';
        crlf += c;
      }
      for (const std::string& text : {pem, "\n  " + crlf + "\n\n"}) {
        auto s = ParsePrivateKey(text);
        ASSERT_TRUE(s) << KeyTypeName(algo) << ": " << s.error().Text();
        EXPECT_EQ(s->PlainPublic().Algo(), algo);
        EXPECT_TRUE(s->Public() == s->PlainPublic());
        auto sig = s->Sign("x");
        ASSERT_TRUE(sig);
        EXPECT_TRUE(s->Public().Verify("x", *sig));
      }
    }
  }
}

TEST(PrivateKeyTest, WritesAndReadsEd25519InOpenSSHForm) {
  auto key = GenerateEd25519();
  ASSERT_TRUE(key) << key.error().Text();
  auto pem = MarshalPrivateKey(*key, "");
  ASSERT_TRUE(pem) << pem.error().Text();
  EXPECT_TRUE(pem->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem->ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  size_t longest = 0;
  for (size_t at = 0; at < pem->size();) {
    size_t nl = pem->find('\n', at);
    longest = std::max(longest, nl - at);
    at = nl + 1;
  }
  EXPECT_EQ(longest, 70u);
  auto back = ParsePrivateKey(*pem);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->PlainPublic() == key->PlainPublic());
  auto sig = back->Sign("x");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(key->Public().Verify("x", *sig));

  auto failing = MarshalPrivateKey(*key, "", [](std::span<unsigned char>) -> base::Status {
    return base::Fail("no entropy");
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "no entropy");
  auto rsa = MarshalPrivateKey(Load(testutil::GeneratePem(KeyAlgo::kRsa)), "");
  ASSERT_FALSE(rsa);
  EXPECT_EQ(rsa.error().Text(), "only Ed25519 private keys are written");
}

// The binary inside an OpenSSH private key file, and the way back.
std::string Unarmour(const std::string& pem) {
  std::string b64;
  for (size_t at = pem.find('\n') + 1; at < pem.size();) {
    size_t nl = pem.find('\n', at);
    std::string line = pem.substr(at, nl - at);
    if (line.starts_with("-----END")) break;
    b64 += line;
    at = nl + 1;
  }
  return *base::Base64Decode(b64, Base64Variant::kStandard);
}
std::string Armour(const std::string& bin) {
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" +
         base::Base64Encode(bin, Base64Variant::kStandard) +
         "\n-----END OPENSSH PRIVATE KEY-----\n";
}

// An unencrypted file rebuilt from parts, so that each part can be spoiled.
struct OpenSSHParts {
  std::string cipher = "none", kdf = "none", kdf_options;
  uint32_t count = 1;
  std::string pub;
  uint32_t check1 = 7, check2 = 7;
  std::string type = "ssh-ed25519";
  std::string pk, sk, comment = "c";
  std::string padding;  // default: correct padding
  std::string trailing;

  std::string Build() const {
    WireWriter priv;
    priv.Uint32(check1);
    priv.Uint32(check2);
    priv.String(type);
    priv.String(pk);
    priv.String(sk);
    priv.String(comment);
    if (padding.empty()) {
      for (char p = 1; priv.Bytes().size() % 8 != 0; ++p) priv.Raw(std::string(1, p));
    } else {
      priv.Raw(padding);
    }
    WireWriter w;
    w.Raw(std::string_view("openssh-key-v1\0", 15));
    w.String(cipher);
    w.String(kdf);
    w.String(kdf_options);
    w.Uint32(count);
    w.String(pub);
    w.String(priv.Bytes());
    w.Raw(trailing);
    return Armour(w.Take());
  }
};

TEST(PrivateKeyTest, RefusesSpoiledOpenSSHFiles) {
  auto key = GenerateEd25519();
  auto other = GenerateEd25519();
  ASSERT_TRUE(key && other);
  // The seed, out of the file we write ourselves.
  const std::string file = Unarmour(*MarshalPrivateKey(*key, ""));
  WireReader outer(std::string_view(file).substr(15));
  for (int i = 0; i < 3; ++i) (void)*outer.String("skip");
  (void)*outer.Uint32("count");
  (void)*outer.String("pub");
  const std::string priv(*outer.String("priv"));
  WireReader inner(priv);
  (void)*inner.Uint64("checks");
  (void)*inner.String("type");
  const std::string pk(*inner.String("pk"));
  const std::string sk(*inner.String("sk"));

  OpenSSHParts good;
  good.pub = key->PlainPublic().Blob();
  good.pk = pk;
  good.sk = sk;
  ASSERT_TRUE(ParsePrivateKey(good.Build())) << "the rebuilt file itself must read";

  struct Case {
    std::string name;
    std::function<void(OpenSSHParts&)> spoil;
    std::string error;
  } cases[] = {
      {"encrypted", [](auto& p) { p.cipher = "aes256-ctr"; p.kdf = "bcrypt"; },
       "OpenSSH private key: private key is encrypted"},
      {"kdf without cipher", [](auto& p) { p.kdf = "bcrypt"; },
       "OpenSSH private key: an unencrypted key names a key derivation"},
      {"two keys", [](auto& p) { p.count = 2; },
       "OpenSSH private key: the file holds 2 keys; exactly one is read"},
      {"check words", [](auto& p) { p.check2 = 8; }, "OpenSSH private key: check words differ"},
      {"bad padding", [](auto& p) { p.padding = std::string("\x01\x03\x03\x04\x05\x06\x07", 7); },
       "OpenSSH private key: "},
      {"trailing bytes", [](auto& p) { p.trailing = "x"; },
       "OpenSSH private key: private key file: trailing bytes"},
      {"other public key", [&](auto& p) { p.pub = other->PlainPublic().Blob(); },
       "OpenSSH private key: public key does not match the private key"},
      {"seed of another key", [&](auto& p) { p.pk = other->PlainPublic().Blob().substr(19);
                                             p.sk = sk.substr(0, 32) + p.pk; },
       "OpenSSH private key: private key does not match its public key"},
      {"short private field", [&](auto& p) { p.sk = sk.substr(0, 63); },
       "OpenSSH private key: Ed25519 private key has the wrong shape"},
      {"DSA", [](auto& p) { p.type = "ssh-dss"; },
       "OpenSSH private key: key type \"ssh-dss\" is not supported"},
  };
  for (const auto& c : cases) {
    OpenSSHParts p = good;
    c.spoil(p);
    auto got = ParsePrivateKey(p.Build());
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Text().starts_with(c.error)) << c.name << ": " << got.error().Text();
    // No key bytes in any error: neither the key's Base64 nor its hex.
    const std::string b64 = base::Base64Encode(sk, Base64Variant::kStandard);
    EXPECT_EQ(got.error().Text().find(b64.substr(4, 10)), std::string::npos) << c.name;
    EXPECT_EQ(got.error().Text().find(base::HexEncode(sk.substr(0, 4))), std::string::npos);
  }
  auto encrypted = [&] {
    OpenSSHParts p = good;
    p.cipher = "aes256-ctr";
    return ParsePrivateKey(p.Build());
  }();
  EXPECT_TRUE(base::Is(encrypted.error(), ErrEncryptedKey));
}

TEST(PrivateKeyTest, RefusesOtherTextsAndKeys) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
    bool encrypted = false;
  } cases[] = {
      {"garbage", "not a key at all", "not a PEM private key"},
      {"empty", "", "not a PEM private key"},
      {"unclosed", "-----BEGIN PRIVATE KEY-----\nAAAA\n", "PEM armour is not closed"},
      {"text after the end",
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\nmore",
       "PEM armour is not closed"},
      {"certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "PEM type \"CERTIFICATE\" is not a private key this reads"},
      {"bad DER", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "private key does not decode"},
      {"encrypted PKCS#8", testutil::GeneratePem(KeyAlgo::kEcdsaP256, false, 0, "pw"),
       "private key is encrypted", true},
      {"encrypted PKCS#1", testutil::GeneratePem(KeyAlgo::kRsa, true, 2048, "pw"),
       "private key is encrypted", true},
      {"X25519", testutil::GenerateOtherPem("X25519"),
       "private key type \"X25519\" is not supported"},
      {"secp256k1", testutil::GenerateOtherPem("EC", "secp256k1"),
       "EC private key on an unsupported curve"},
      {"small RSA", testutil::GeneratePem(KeyAlgo::kRsa, false, 768),
       "RSA modulus of 768 bits is outside 1024 to 16384"},
      {"spoiled RSA", testutil::GenerateSpoiledRsaPem(),
       "private key does not match its public key"},
  };
  for (const auto& c : cases) {
    auto got = ParsePrivateKey(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
    EXPECT_EQ(base::Is(got.error(), ErrEncryptedKey), c.encrypted) << c.name;
  }
}

TEST(SignerTest, PresentsACertificateOverItsOwnKey) {
  auto ca = GenerateEd25519();
  auto key = GenerateEd25519();
  auto other = GenerateEd25519();
  ASSERT_TRUE(ca && key && other);
  Certificate tmpl;
  tmpl.key = key->PlainPublic();
  tmpl.principals = {"ubuntu"};
  tmpl.valid_before = kCertForever;
  auto cert = SignCertificate(tmpl, *ca, SystemRandom);
  ASSERT_TRUE(cert) << cert.error().Text();
  auto with = key->WithCertificate(*cert);
  ASSERT_TRUE(with) << with.error().Text();
  EXPECT_TRUE(with->Public() == *cert);
  EXPECT_TRUE(with->PlainPublic() == key->PlainPublic());
  auto sig = with->Sign("x");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(cert->Verify("x", *sig));  // the certified key verifies
  auto wrong = other->WithCertificate(*cert);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "certificate is not over this key");
  auto plain = key->WithCertificate(key->PlainPublic());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "not a certificate");
}

}  // namespace
}  // namespace tarno::sshkey
