#include "internal/transport/cert.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarno::transport {
namespace {

using namespace std::chrono;
using std::chrono::system_clock;

// Everything here is read back with OpenSSL's parser, as `openssl x509 -noout -text` would.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParsePem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), pem.size()),
                                                BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string Der(X509* x) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), len);
  OPENSSL_free(out);
  return der;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

std::string PrintText(X509* x) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_print(bio.get(), x);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, len);
}

system_clock::time_point Asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return system_clock::from_time_t(timegm(&tm));
}

system_clock::time_point At(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(GenerateServerCertTest, CertificateFields) {
  const auto now = At(2025, 6, 15, 10, 20, 30) + milliseconds(750);
  auto made = GenerateServerCert(now);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(made->cert_pem.find("-----BEGIN", 1), std::string::npos) << "one block only";
  X509Ptr cert = ParsePem(made->cert_pem);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  char line[256];
  X509_NAME_oneline(subject, line, sizeof line);
  EXPECT_STREQ(line, "/CN=tarno-server");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64];
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "self-signed with its own key";

  // Exactly the two chosen extensions.
  ASSERT_EQ(X509_get_ext_count(cert.get()), 2);
  const int ku = X509_get_ext_by_NID(cert.get(), NID_key_usage, -1);
  ASSERT_GE(ku, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), ku)), 1);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  const int eku = X509_get_ext_by_NID(cert.get(), NID_ext_key_usage, -1);
  ASSERT_GE(eku, 0);
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), 0);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  const auto created = floor<seconds>(now);
  EXPECT_EQ(Asn1Time(X509_get0_notBefore(cert.get())), created - hours(1));
  EXPECT_EQ(Asn1Time(X509_get0_notAfter(cert.get())), At(2027, 6, 15, 10, 20, 30));

  // The same facts as the text form shows them.
  const std::string text = PrintText(cert.get());
  for (const char* want :
       {"Serial Number: 1 (0x1)", "Signature Algorithm: ecdsa-with-SHA256",
        "Issuer: CN=tarno-server\n", "Subject: CN=tarno-server\n", "NIST CURVE: P-256",
        "X509v3 Key Usage: critical\n                Digital Signature\n",
        "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
        "Not Before: Jun 15 09:20:30 2025 GMT", "Not After : Jun 15 10:20:30 2027 GMT"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

TEST(GenerateServerCertTest, KeyIsSec1PemOfTheCertifiedKey) {
  auto made = GenerateServerCert();
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(made->key_pem.ends_with("-----END EC PRIVATE KEY-----\n"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(made->key_pem.data(), made->key_pem.size()), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(key);
  X509Ptr cert = ParsePem(made->cert_pem);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST(GenerateServerCertTest, ValidityAcrossLeapDays) {
  struct Case {
    system_clock::time_point now, not_before, not_after;
  } cases[] = {
      {At(2024, 2, 29, 12, 0, 0), At(2024, 2, 29, 11, 0, 0), At(2026, 3, 1, 12, 0, 0)},
      {At(2028, 2, 29, 0, 30, 0), At(2028, 2, 28, 23, 30, 0), At(2030, 3, 1, 0, 30, 0)},
      {At(2026, 2, 28, 23, 59, 59), At(2026, 2, 28, 22, 59, 59), At(2028, 2, 28, 23, 59, 59)},
      {At(2049, 12, 31, 23, 0, 0), At(2049, 12, 31, 22, 0, 0), At(2051, 12, 31, 23, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.now.time_since_epoch().count()));
    auto made = GenerateServerCert(c.now);
    ASSERT_TRUE(made);
    X509Ptr cert = ParsePem(made->cert_pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(Asn1Time(X509_get0_notBefore(cert.get())), c.not_before);
    EXPECT_EQ(Asn1Time(X509_get0_notAfter(cert.get())), c.not_after);
    EXPECT_EQ(CertRenewalDue(made->cert_pem, c.now).expiry, c.not_after);
  }
}

TEST(GenerateServerCertTest, EachCertificateIsNewButAllHaveSerialOne) {
  auto a = GenerateServerCert();
  auto b = GenerateServerCert();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key_pem, b->key_pem);
  EXPECT_NE(*CertFingerprint(a->cert_pem), *CertFingerprint(b->cert_pem));
  for (const auto* made : {&*a, &*b}) {
    X509Ptr cert = ParsePem(made->cert_pem);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
  }
}

TEST(CertFingerprintTest, IsSha256OfTheFirstBlocksBytes) {
  auto made = GenerateServerCert();
  ASSERT_TRUE(made);
  X509Ptr cert = ParsePem(made->cert_pem);
  const std::string want = Sha256Hex(Der(cert.get()));

  auto fp = CertFingerprint(made->cert_pem);
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, want);
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_EQ(*CertFingerprint("leading text\n" + made->cert_pem + made->key_pem), want);

  // A key first: its bytes are hashed, no error, no certificate parsing.
  auto key_first = CertFingerprint(made->key_pem + made->cert_pem);
  ASSERT_TRUE(key_first);
  EXPECT_NE(*key_first, want);
  EXPECT_EQ(*key_first, *CertFingerprint(made->key_pem));

  // Any type, any bytes: "AQID" is 01 02 03.
  EXPECT_EQ(*CertFingerprint("-----BEGIN THING-----\nAQID\n-----END THING-----\n"),
            Sha256Hex("\x01\x02\x03"));
}

TEST(CertFingerprintTest, NoBlock) {
  for (const char* text : {"", "not pem at all", "-----BEGIN CERTIFICATE-----\nAQID\n"}) {
    SCOPED_TRACE(text);
    auto fp = CertFingerprint(text);
    ASSERT_FALSE(fp);
    EXPECT_EQ(fp.error().Text(), "no PEM block in cert");
  }
}

TEST(CertRenewalDueTest, Edges) {
  const auto created = At(2025, 1, 10, 8, 0, 0);
  auto made = GenerateServerCert(created);
  ASSERT_TRUE(made);
  const auto not_after = At(2027, 1, 10, 8, 0, 0);
  const auto window_opens = not_after - hours(90 * 24);

  struct Case {
    const char* name;
    system_clock::time_point now;
    bool due;
  } cases[] = {
      {"just made", created, false},
      {"exactly at the window", window_opens, false},
      {"a nanosecond later", window_opens + nanoseconds(1), true},
      {"at expiry", not_after, true},
      {"long expired", not_after + hours(24 * 365), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RenewalCheck got = CertRenewalDue(made->cert_pem, c.now);
    EXPECT_EQ(got.expiry, not_after);
    EXPECT_EQ(got.due, c.due);
  }
}

TEST(CertRenewalDueTest, UnreadableGivesZeroTimeAndDue) {
  auto made = GenerateServerCert();
  ASSERT_TRUE(made);
  for (const std::string& text :
       {std::string(), std::string("garbage"), made->key_pem + made->cert_pem,
        std::string("-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n")}) {
    SCOPED_TRACE(text);
    const RenewalCheck got = CertRenewalDue(text, system_clock::now());
    EXPECT_EQ(got.expiry, system_clock::time_point{});
    EXPECT_TRUE(got.due);
  }
}

}  // namespace
}  // namespace tarno::transport

namespace tarno::transport {
namespace {

// A certificate an operator put in place may name any expiry, such as 9999-12-31, which a
// nanosecond time_point cannot hold: the answer is clamped, not overflowed.
TEST(CertRenewalDueTest, ExpiryBeyondTimePointRange) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509Ptr cert(X509_new());
  ASSERT_TRUE(key && cert);
  ASSERT_EQ(X509_set_version(cert.get(), X509_VERSION_3), 1);
  ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20200101000000Z"), 1);
  ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "99991231235959Z"), 1);
  ASSERT_EQ(X509_set_pubkey(cert.get(), key.get()), 1);
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_X509(bio.get(), cert.get()), 1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);

  const RenewalCheck got = CertRenewalDue(std::string(data, len), system_clock::now());
  EXPECT_EQ(got.expiry, system_clock::time_point::max());
  EXPECT_FALSE(got.due);
}

}  // namespace
}  // namespace tarno::transport
