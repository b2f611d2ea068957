/*
 * Exercises certificates from signing to refusal, and the source-address option on its own. Ed and
 * Template supply a fresh Ed25519 signer and a fixed unsigned certificate, which the certificate
 * tests pass through SignCertificate and then read back, check, or damage. Damaged copies take two
 * forms: fields changed in memory go straight to CheckCertificate, while Reassemble encodes
 * changed fields into a blob for ParsePublicKey. The expected error texts are compared literally,
 * so rewording a message in the package means changing it here too. Much of the data hangs on
 * Template's values: serial 7, the window from 1000 to 2000 and the forced command.
 */
#include <gtest/gtest.h>

#include "internal/sshkey/internal.h"
#include "internal/sshkey/sshkey.h"
#include "internal/sshkey/sshkey_testutil.h"
#include "internal/sshkey/wire.h"

namespace tarno::sshkey {
namespace {

using std::chrono::seconds;

// The count is signed, so At(-1) is a moment before 1970, which one of the validity cases needs.
base::Clock::TimePoint At(int64_t unix) { return base::Clock::TimePoint(seconds(unix)); }

// EXPECT_TRUE is used since the ASSERT macros return without a value and would not compile in a
// function that returns a Signer.
Signer Ed() {
  auto s = GenerateEd25519();
  EXPECT_TRUE(s);
  return *s;
}

// A user certificate for ubuntu and ops, valid in [1000, 2000), with a forced command.
Certificate Template(const Signer& subject) {
  Certificate c;
  c.key = subject.PlainPublic();
  // The revocation cases rely on this number: their predicate answers true for 7 and the expected
  // message prints it.
  c.serial = 7;
  c.type = CertType::kUser;
  c.key_id = "alice";
  c.principals = {"ubuntu", "ops"};
  c.valid_after = 1000;
  c.valid_before = 2000;
  // Because this option is critical, a check passes only if its caller lists "force-command" as
  // supported. StringOption wraps the nine characters of the command in an SSH string, so the data
  // is 4 + 9 = 13 bytes.
  c.critical_options = {StringOption("force-command", "/bin/true")};
  // A flag: it has a name and no data, unlike the option above.
  c.extensions = {{"permit-pty", ""}};
  return c;
}

// Signs the same template with a CA of each listed algorithm. The subject stays Ed25519, so the
// certificate's own type must not vary with the CA, while the algorithm inside the signature must.
// RSA is expected to give "rsa-sha2-512", the signer's default.
TEST(CertificateTest, SignedCertificatesReadBackWithEveryCAKind) {
  const Signer subject = Ed();
  struct Case {
    KeyAlgo algo;
    std::string_view signature_algorithm;
  } cases[] = {
      {KeyAlgo::kEd25519, "ssh-ed25519"},
      {KeyAlgo::kEcdsaP256, "ecdsa-sha2-nistp256"},
      {KeyAlgo::kEcdsaP384, "ecdsa-sha2-nistp384"},
      {KeyAlgo::kEcdsaP521, "ecdsa-sha2-nistp521"},
      {KeyAlgo::kRsa, "rsa-sha2-512"},
  };
  for (const auto& c : cases) {
    // The CA key arrives as PEM text, so private key parsing is covered for each algorithm as
    // well.
    auto ca = ParsePrivateKey(testutil::GeneratePem(c.algo));
    ASSERT_TRUE(ca) << ca.error().Text();
    auto key = SignCertificate(Template(subject), *ca, SystemRandom);
    ASSERT_TRUE(key) << c.signature_algorithm << ": " << key.error().Text();
    const Certificate* cert = key->Cert();
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(key->Type(), "ssh-ed25519-cert-v01@openssh.com");
    EXPECT_TRUE(cert->key == subject.PlainPublic());
    EXPECT_TRUE(cert->signature_key == ca->PlainPublic());
    EXPECT_EQ(cert->SignatureAlgorithm(), c.signature_algorithm);
    EXPECT_EQ(cert->serial, 7u);
    EXPECT_EQ(cert->key_id, "alice");
    EXPECT_EQ(cert->principals, (std::vector<std::string>{"ubuntu", "ops"}));
    EXPECT_EQ(cert->critical_options, Template(subject).critical_options);
    EXPECT_EQ(cert->extensions, Template(subject).extensions);
    EXPECT_EQ(cert->nonce.size(), 32u);
    // Reading the blob again must give an equal key, which shows that the encoder and the parser
    // agree on the layout.
    auto again = ParsePublicKey(key->Blob());
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == *key);
    // 1500 lies inside the window, and the forced command is declared as supported, so the
    // signature is the last thing left to decide the result.
    EXPECT_TRUE(CheckCertificate(*cert, {At(1500), "ubuntu", {"force-command"}, nullptr}))
        << c.signature_algorithm;
  }
}

// The reverse of the test above: the CA is fixed and the certified key varies, so the
// certificate's type and algorithm must follow the subject.
TEST(CertificateTest, CertifiesEveryKeyKind) {
  const Signer ca = Ed();
  for (KeyAlgo algo : {KeyAlgo::kEcdsaP384, KeyAlgo::kRsa}) {
    auto subject = ParsePrivateKey(testutil::GeneratePem(algo));
    ASSERT_TRUE(subject);
    auto key = SignCertificate(Template(*subject), ca, SystemRandom);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(key->Algo(), algo);
    EXPECT_EQ(key->Type(), Info(algo).cert_name);
    EXPECT_TRUE(key->Cert()->key == subject->PlainPublic());
    // A certificate verifies what its key signed.
    auto sig = subject->Sign("x");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(key->Verify("x", *sig));
  }
}

TEST(CertificateTest, NonceComesFromTheRandomSource) {
  const Signer ca = Ed(), subject = Ed();
  // A predictable source makes the nonce checkable: 32 bytes of 0xab must come out unchanged.
  auto fill = [](std::span<unsigned char> out) -> base::Status {
    std::fill(out.begin(), out.end(), 0xab);
    return {};
  };
  auto key = SignCertificate(Template(subject), ca, fill);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Cert()->nonce, std::string(32, '\xab'));
  auto failing = SignCertificate(Template(subject), ca, [](std::span<unsigned char>) {
    return base::Status(base::Fail("random source gone"));
  });
  ASSERT_FALSE(failing);
  // A failure of the random source comes back as it is, without the "sign certificate: " prefix
  // that the nested case below expects.
  EXPECT_EQ(failing.error().Text(), "random source gone");
  Certificate of_cert = Template(subject);
  // The key is now itself a certificate, and only plain keys may be certified.
  of_cert.key = *key;
  auto nested = SignCertificate(of_cert, ca, SystemRandom);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Text(), "sign certificate: the key to certify must be a plain public key");
}

TEST(CertificateTest, StandardCheckReportsFailuresInOrder) {
  const Signer ca = Ed(), subject = Ed(), other = Ed();
  auto key = SignCertificate(Template(subject), ca, SystemRandom);
  ASSERT_TRUE(key);
  const Certificate& good = *key->Cert();
  auto revoked = [](uint64_t serial) { return serial == 7; };
  Certificate altered = good;
  // Flips one bit in the middle of the signed bytes and leaves the parsed fields alone, so the
  // earlier checks still pass and only the signature can fail.
  altered.signed_bytes[altered.signed_bytes.size() / 2] ^= 1;
  Certificate other_ca = good;
  // The signature was made by `ca`, so it cannot verify under this other key even though the
  // signed bytes are intact.
  other_ca.signature_key = other.PlainPublic();
  Certificate forever = good;
  // The endless certificate is signed afresh, so its signed bytes carry the same end as its field.
  // The key must outlive the table below, which points at the certificate inside it.
  auto forever_key = [&] {
    Certificate t = Template(subject);
    t.valid_before = kCertForever;
    return SignCertificate(t, ca, SystemRandom);
  }();
  ASSERT_TRUE(forever_key);

  // The ordering cases leave later faults in place to prove which one is reported first.
  // "principal first" has a wrong name, a revoked serial, no supported options and a time of 5,
  // all at once; the next cases remove one cause at a time. 1000 and 1999 pass while 999 and 2000
  // fail, which pins the window as closed at the start and open at the end.
  struct Case {
    std::string name;
    const Certificate* cert;
    CertCheck check;
    std::string error;  // empty: passes
  } cases[] = {
      {"all well", &good, {At(1000), "ubuntu", {"force-command"}, nullptr}, ""},
      {"no principal asked", &good, {At(1999), "", {"force-command"}, nullptr}, ""},
      {"principal first", &good, {At(5), "root", {}, revoked},
       "ssh: principal \"root\" not in the certificate's principals"},
      {"then revocation", &good, {At(5), "ops", {}, revoked}, "ssh: certificate serial 7 revoked"},
      {"then options", &good, {At(5), "ops", {"source-address"}, nullptr},
       "ssh: unsupported critical option \"force-command\" in certificate"},
      {"then not yet valid", &good, {At(999), "ops", {"force-command"}, nullptr},
       "ssh: cert is not yet valid"},
      {"before 1970", &good, {At(-1), "ops", {"force-command"}, nullptr},
       "ssh: cert is not yet valid"},
      {"expired at valid-before", &good, {At(2000), "ops", {"force-command"}, nullptr},
       "ssh: cert has expired"},
      {"forever", forever_key->Cert(), {At(4000000000), "ops", {"force-command"}, nullptr},
       ""},
      {"altered", &altered, {At(1500), "ops", {"force-command"}, nullptr},
       "ssh: certificate signature does not verify"},
      {"another CA's key", &other_ca, {At(1500), "ops", {"force-command"}, nullptr},
       "ssh: certificate signature does not verify"},
  };
  for (const auto& c : cases) {
    auto st = CheckCertificate(*c.cert, c.check);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

// A certificate blob assembled from a signed one with some fields changed.
std::string Reassemble(const Certificate& c) {
  // The signed part is encoded again from the fields, but the old signature is kept. It no longer
  // matches changed fields, which does not matter to these tests: the parser judges form only, as
  // the case with 256 principals shows by reading successfully.
  WireWriter w;
  w.Raw(CertificateSignedBytes(c));
  w.String(c.signature);
  return w.Take();
}

TEST(CertificateTest, RefusesMalformedCertificates) {
  const Signer ca = Ed(), subject = Ed();
  auto key = SignCertificate(Template(subject), ca, SystemRandom);
  ASSERT_TRUE(key);
  const Certificate& good = *key->Cert();
  // Guards the helper itself: an unchanged certificate must reproduce its blob exactly, otherwise
  // the errors below could come from the reassembly and not from the changed field.
  ASSERT_EQ(Reassemble(good), key->Blob());

  Certificate bad_type = good;
  bad_type.type = static_cast<CertType>(3);
  Certificate many = good;
  // One above the limit; the copy with 256 below sits exactly on it and must read.
  many.principals.assign(257, "p");
  Certificate max_principals = good;
  max_principals.principals.assign(256, "p");
  Certificate cert_ca = good;
  cert_ca.signature_key = *key;
  Certificate bad_sig = good;
  // The explicit length of 7 is needed because the literal contains zero bytes. It holds a length
  // of 3 and "sig", so the algorithm name reads and the signature string that should follow is
  // absent.
  bad_sig.signature = std::string("\0\0\0\x03sig", 7);
  Certificate bad_option = good;
  // One byte is too short for the length of an SSH string. The parser carries option data without
  // looking inside, so the blob reads and the failure appears only in CertOptionValue.
  bad_option.critical_options = {{"force-command", "x"}};
  struct Case {
    std::string name;
    std::string blob;
    std::string error;  // empty: reads
  } cases[] = {
      {"type 3", Reassemble(bad_type), "certificate type 3 is neither user nor host"},
      {"257 principals", Reassemble(many), "certificate names more than 256 principals"},
      {"256 principals", Reassemble(max_principals), ""},
      {"certificate as CA", Reassemble(cert_ca),
       "certificate signing key is itself a certificate"},
      {"signature field", Reassemble(bad_sig), "certificate signature: truncated"},
      {"trailing", key->Blob() + "x", "certificate: trailing bytes"},
      {"truncated", key->Blob().substr(0, key->Blob().size() - 1),
       "certificate signature: length "},
      {"option data is read later", Reassemble(bad_option), ""},
  };
  for (const auto& c : cases) {
    auto got = ParsePublicKey(c.blob);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // Only the start is compared, since the error for the truncated blob goes on after "length ".
    EXPECT_TRUE(got.error().Text().starts_with(c.error)) << c.name << ": " << got.error().Text();
  }
  auto value = CertOptionValue(bad_option.critical_options[0]);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Text(), "force-command: truncated");
  EXPECT_EQ(*CertOptionValue(good.critical_options[0]), "/bin/true");
}

TEST(SourceAddressTest, MatchesListsAsOpenSSHDoes) {
  struct Case {
    std::string list;
    std::string peer;
    int want;  // 1 match, 0 no match, -1 error
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", 1},
      {"10.0.0.0/8", "11.0.0.1", 0},
      {"10.0.0.0/8", "::ffff:10.1.2.3", 1},  // an IPv4 client on an IPv6 socket
      {"192.168.1.7", "192.168.1.7", 1},
      {"192.168.1.7", "192.168.1.8", 0},
      {"192.168.1.7/32", "192.168.1.7", 1},
      {"2001:db8::/32", "2001:db8::1", 1},
      {"2001:db8::/32", "2001:db9::1", 0},
      {"10.0.0.0/8,2001:db8::/32", "2001:db8::5", 1},
      {"0.0.0.0/0", "1.2.3.4", 1},
      {"::/0", "1.2.3.4", 0},
      {"::/0", "::1", 1},
      {"10.0.0.0/08", "10.0.0.1", 1},
      {"10.0.0.1/8", "10.0.0.1", -1},  // host bits set
      {"10.0.0.0/33", "10.0.0.1", -1},
      {"2001:db8::/129", "2001:db8::1", -1},
      {"", "10.0.0.1", -1},
      {"10.0.0.0/8,", "10.0.0.1", -1},
      {",10.0.0.0/8", "10.0.0.1", -1},
      {" 10.0.0.0/8", "10.0.0.1", -1},
      {"*", "10.0.0.1", -1},
      {"10.0.0.0/", "10.0.0.1", -1},
      {"10.0.0.0/-1", "10.0.0.1", -1},
      {"10.0.0.0/8,bogus", "10.0.0.1", -1},  // a match does not excuse a bad entry
      {"10.0.0.0/8", "not-an-ip", -1},
      {"10.0.0.0/8", "10.0.0.1:22", -1},
  };
  for (const auto& c : cases) {
    auto got = SourceAddressAllows(c.list, c.peer);
    if (c.want < 0) {
      // This tests the Result, not the bool inside it: a plain "no match" would still be a
      // successful Result and fail here.
      EXPECT_FALSE(got) << c.list << " / " << c.peer;
    } else {
      ASSERT_TRUE(got) << c.list << " / " << c.peer << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want == 1) << c.list << " / " << c.peer;
    }
  }
}

TEST(SourceAddressTest, EnforcesTheCertificatesOption) {
  Certificate c;
  EXPECT_TRUE(CheckSourceAddress(c, "192.0.2.1"));  // no option: anyone
  c.critical_options = {StringOption("source-address", "10.0.0.0/8,fd00::/8")};
  EXPECT_TRUE(CheckSourceAddress(c, "10.9.9.9"));
  EXPECT_TRUE(CheckSourceAddress(c, "fd00::1"));
  auto no = CheckSourceAddress(c, "192.0.2.1");
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().Text(), "source address 192.0.2.1 is not permitted by the certificate");
  // The peer lies in the first network, yet the empty entries after it make the whole option an
  // error.
  c.critical_options = {StringOption("source-address", "10.0.0.0/8,,")};
  auto bad = CheckSourceAddress(c, "10.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "certificate source-address: empty entry in source-address list");
  // The data is not an SSH string, so the check must fail before there is a list to match.
  c.critical_options = {{"source-address", "x"}};
  EXPECT_FALSE(CheckSourceAddress(c, "10.0.0.1"));
}

}  // namespace
}  // namespace tarno::sshkey
