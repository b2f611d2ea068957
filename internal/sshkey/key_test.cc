#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/sshkey/sshkey.h"
#include "internal/sshkey/sshkey_testutil.h"
#include "internal/sshkey/wire.h"

namespace tarno::sshkey {
namespace {

using base::Base64Encode;
using base::Base64Variant;

// A real key, with the fingerprint OpenSSH prints for it.
constexpr std::string_view kEdLine =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP2iUV7qBZ6/zaj+B8os31A0JkLSJ5j2JMbt8lpmT27x";
constexpr std::string_view kEdFingerprint = "SHA256:tTlWStA2jzrFiIIRng/Se+s2Zj0NdDhyuciZ2RTRA60";

std::string Blob(std::initializer_list<std::string_view> strings) {
  WireWriter w;
  for (std::string_view s : strings) w.String(s);
  return w.Take();
}

std::string EdBlob() { return *base::Base64Decode(kEdLine.substr(12), Base64Variant::kStandard); }

std::string PublicBlobOf(KeyAlgo algo) {
  auto s = ParsePrivateKey(testutil::GeneratePem(algo));
  EXPECT_TRUE(s) << s.error().Text();
  return s->PlainPublic().Blob();
}

// Splits an ECDSA blob into its type, curve and point.
struct EcParts {
  std::string type, curve, point;
};
EcParts SplitEc(const std::string& blob) {
  WireReader r(blob);
  EcParts p;
  p.type = *r.String("t");
  p.curve = *r.String("c");
  p.point = *r.String("q");
  return p;
}

TEST(PublicKeyTest, ReadsEveryKindAndPrintsItBack) {
  struct Case {
    KeyAlgo algo;
    std::string_view type;
  } cases[] = {
      {KeyAlgo::kEd25519, "ssh-ed25519"},
      {KeyAlgo::kEcdsaP256, "ecdsa-sha2-nistp256"},
      {KeyAlgo::kEcdsaP384, "ecdsa-sha2-nistp384"},
      {KeyAlgo::kEcdsaP521, "ecdsa-sha2-nistp521"},
      {KeyAlgo::kRsa, "ssh-rsa"},
  };
  for (const auto& c : cases) {
    const std::string blob = PublicBlobOf(c.algo);
    auto key = ParsePublicKey(blob);
    ASSERT_TRUE(key) << c.type << ": " << key.error().Text();
    EXPECT_EQ(key->Type(), c.type);
    EXPECT_EQ(KeyTypeName(c.algo), c.type);
    EXPECT_EQ(key->Algo(), c.algo);
    EXPECT_EQ(key->Blob(), blob);
    EXPECT_EQ(key->Cert(), nullptr);
    const std::string line = AuthorizedKeyLine(*key);
    EXPECT_EQ(line, std::string(c.type) + " " + Base64Encode(blob, Base64Variant::kStandard));
    auto again = ParseAuthorizedKey(line);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(again->key == *key);
  }
}

TEST(PublicKeyTest, FingerprintIsOpenSSHs) {
  auto key = ParseAuthorizedKey(kEdLine);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(Fingerprint(key->key), kEdFingerprint);
}

TEST(PublicKeyTest, RefusesMalformedAndUnsupportedBlobs) {
  const std::string ed = EdBlob();
  const std::string pk = ed.substr(19);
  const EcParts ec = SplitEc(PublicBlobOf(KeyAlgo::kEcdsaP256));
  std::string off_curve = ec.point;
  off_curve.back() ^= 1;
  WireWriter small_rsa;
  small_rsa.String("ssh-rsa");
  small_rsa.Mpint("\x01\x00\x01");
  small_rsa.Mpint("\x80" + std::string(63, '\x01'));  // 512 bits
  WireWriter big_rsa;
  big_rsa.String("ssh-rsa");
  big_rsa.Mpint("\x01\x00\x01");
  big_rsa.Mpint(std::string(2048, '\x7f') + "\x01");  // over 16384 bits
  struct Case {
    std::string name;
    std::string blob;
    std::string error;
  } cases[] = {
      {"empty", "", "key type: truncated"},
      {"trailing byte", ed + "x", "ssh-ed25519: trailing bytes"},
      {"short Ed25519", Blob({"ssh-ed25519", pk.substr(1)}), "Ed25519 key of 31 bytes"},
      {"long Ed25519", Blob({"ssh-ed25519", pk + "x"}), "Ed25519 key of 33 bytes"},
      {"length past the end", ed.substr(0, ed.size() - 1),
       "Ed25519 key: length 32 exceeds the 31 bytes left"},
      {"DSA", Blob({"ssh-dss", "p", "q", "g", "y"}), "key type \"ssh-dss\" is not supported"},
      {"DSA certificate", Blob({"ssh-dss-cert-v01@openssh.com"}),
       "key type \"ssh-dss-cert-v01@openssh.com\" is not supported"},
      {"security key", Blob({"sk-ssh-ed25519@openssh.com", pk, "ssh:"}),
       "key type \"sk-ssh-ed25519@openssh.com\" is not supported"},
      {"security key ECDSA", Blob({"sk-ecdsa-sha2-nistp256@openssh.com"}),
       "key type \"sk-ecdsa-sha2-nistp256@openssh.com\" is not supported"},
      {"unknown", Blob({"ssh-foo", pk}), "unknown key type \"ssh-foo\""},
      {"binary type", Blob({std::string("\x01\xfe key", 6)}),
       "unknown key type (not a type name)"},
      {"curve mismatch", Blob({ec.type, "nistp384", ec.point}),
       "ECDSA curve \"nistp384\" does not match key type ecdsa-sha2-nistp256"},
      {"point off the curve", Blob({ec.type, ec.curve, off_curve}),
       "public key is not valid for its curve"},
      {"compressed point", Blob({ec.type, ec.curve, "\x02" + ec.point.substr(1, 32)}),
       "ECDSA point is not an uncompressed point of its curve"},
      {"small RSA", small_rsa.Take(), "RSA modulus of 512 bits is outside 1024 to 16384"},
      {"huge RSA", big_rsa.Take(), "RSA modulus: number too large"},
      {"negative RSA exponent", Blob({"ssh-rsa", "\x81"}), "RSA exponent: negative number"},
  };
  for (const auto& c : cases) {
    auto key = ParsePublicKey(c.blob);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().Text(), c.error) << c.name;
  }
}

TEST(AuthorizedKeyTest, ReadsTheFirstReadableLine) {
  const std::string b64(kEdLine.substr(12));
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> options;
    std::string comment;
  } cases[] = {
      {"bare", std::string(kEdLine), {}, ""},
      {"comment with blanks", std::string(kEdLine) + "  alice@laptop  two words \r\n", {},
       "alice@laptop  two words"},
      {"options with quotes",
       "command=\"echo \\\"a b\\\", c\",no-pty,from=\"10.0.0.0/8\" " + std::string(kEdLine) +
           " c",
       {"command=\"echo \\\"a b\\\", c\"", "no-pty", "from=\"10.0.0.0/8\""},
       "c"},
      {"after blanks and comments", "\n   \n# ssh-ed25519 nothing\n\t" + std::string(kEdLine),
       {}, ""},
      {"after an unreadable line", "ssh-ed25519 !!!!\nsomething else\n" + std::string(kEdLine),
       {}, ""},
      {"tabs", "ssh-ed25519\t" + b64 + "\tx", {}, "x"},
  };
  for (const auto& c : cases) {
    auto got = ParseAuthorizedKey(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(AuthorizedKeyLine(got->key), kEdLine) << c.name;
    EXPECT_EQ(got->options, c.options) << c.name;
    EXPECT_EQ(got->comment, c.comment) << c.name;
  }
}

TEST(AuthorizedKeyTest, ErrorsSayWhyWithoutKeyBytes) {
  const std::string b64(kEdLine.substr(12));
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "no SSH key found"},
      {"only comments", "# a\n\n#b", "no SSH key found"},
      {"type mismatch", "ssh-rsa " + b64,
       "no SSH key found: line 1: key data does not hold a \"ssh-rsa\" key"},
      {"DSA", "\nssh-dss AAAAB3NzaC1kc3MAAACBAP", "no SSH key found: line 2: key type "
                                                  "\"ssh-dss\" is not supported"},
      {"bad base64", "ssh-ed25519 " + b64.substr(1),
       "no SSH key found: line 1: key data: "},
      {"no key data", "ssh-ed25519", "no SSH key found: line 1: key data missing"},
      {"base64 alone", b64, "no SSH key found: line 1: not an authorized_keys entry"},
      {"open quote", "command=\"x " + std::string(kEdLine),
       "no SSH key found: line 1: options: unterminated quote"},
      {"first failure is reported", "junk here\nssh-dss AAAA",
       "no SSH key found: line 1: not an authorized_keys entry"},
  };
  for (const auto& c : cases) {
    auto got = ParseAuthorizedKey(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Text().starts_with(c.error)) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text().find(b64.substr(20, 12)), std::string::npos) << c.name;
    EXPECT_EQ(got.error().Text().find("AAAA"), std::string::npos) << c.name;
  }
}

TEST(AuthorizedKeyTest, ReadsCertificateLines) {
  auto ca = GenerateEd25519();
  auto user = GenerateEd25519();
  ASSERT_TRUE(ca && user);
  Certificate tmpl;
  tmpl.key = user->PlainPublic();
  tmpl.key_id = "id";
  tmpl.valid_before = kCertForever;
  auto cert = SignCertificate(tmpl, *ca, SystemRandom);
  ASSERT_TRUE(cert) << cert.error().Text();
  auto got = ParseAuthorizedKey("cert-authority " + AuthorizedKeyLine(*cert) + " me");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_NE(got->key.Cert(), nullptr);
  EXPECT_EQ(got->key.Type(), "ssh-ed25519-cert-v01@openssh.com");
  EXPECT_EQ(got->options, std::vector<std::string>{"cert-authority"});
  // A certificate's fingerprint is its key's, as OpenSSH prints it.
  EXPECT_EQ(Fingerprint(got->key), Fingerprint(user->PlainPublic()));
  EXPECT_NE(Fingerprint(got->key), Fingerprint(ca->PlainPublic()));
}

}  // namespace
}  // namespace tarno::sshkey
