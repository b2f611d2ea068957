#include "internal/transport/cert.h"

#include <climits>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/base/crypto.h"

namespace tarno::transport {
namespace {

using std::chrono::system_clock;

template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Fn(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// "<doing>: <OpenSSL's reason>", emptying this thread's OpenSSL error queue so that a
// later call does not report a stale failure.
base::Error SslError(std::string_view doing) {
  const unsigned long code = ERR_peek_last_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ERR_clear_error();
  return base::Error(fmt::format("{}: {}", doing, reason));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// The type-independent contents of the first PEM block in `pem`, if any.
std::optional<std::string> FirstPemBlock(std::string_view pem) {
  if (pem.empty() || pem.size() > INT_MAX) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::optional<std::string> out;
  if (ok == 1) out.emplace(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();  // "no start line" and the like are expected outcomes here
  return out;
}

system_clock::time_point AddCalendarYears(std::chrono::sys_seconds t, int n) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const auto time_of_day = t - day;
  const year_month_day ymd{day};
  const year_month_day later = ymd + years{n};
  // A day that does not exist in the later year (29 February) rolls over into the next
  // month, as adding to a calendar date does everywhere else.
  const sys_days later_day =
      sys_days{later.year() / later.month() / 1} + days{unsigned{later.day()} - 1};
  return later_day + time_of_day;
}

base::Result<std::string> WritePem(const std::string_view what, auto&& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return base::Fail(SslError(what));
  return BioText(bio.get());
}

base::Status AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return base::Fail(SslError("add certificate extension"));
  }
  return {};
}

bool SetTime(ASN1_TIME* field, system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return ASN1_TIME_set(field, static_cast<time_t>(secs)) != nullptr;
}

}  // namespace

base::Result<ServerCert> GenerateServerCert(system_clock::time_point now) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(SslError("generate key"));

  X509Ptr cert(X509_new());
  if (!cert) return base::Fail(SslError("create certificate"));
  const auto created = std::chrono::floor<std::chrono::seconds>(now);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("tarno-server"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      !SetTime(X509_getm_notBefore(cert.get()), created - std::chrono::hours(1)) ||
      !SetTime(X509_getm_notAfter(cert.get()), AddCalendarYears(created, 2)) ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return base::Fail(SslError("create certificate"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (auto ok = AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature"); !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth"); !ok) {
    return base::Fail(ok.error());
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return base::Fail(SslError("sign certificate"));
  }

  auto cert_pem = WritePem("encode certificate",
                           [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  if (!cert_pem) return base::Fail(cert_pem.error());
  // The "traditional" form of an EC key is SEC 1, written as "EC PRIVATE KEY".
  auto key_pem = WritePem("encode key", [&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr);
  });
  if (!key_pem) return base::Fail(key_pem.error());
  return ServerCert{std::move(*cert_pem), std::move(*key_pem)};
}

base::Result<ServerCert> GenerateServerCert() { return GenerateServerCert(system_clock::now()); }

base::Result<std::string> CertFingerprint(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block) return base::Fail("no PEM block in cert");
  return base::Sha256Hex(*block);
}

RenewalCheck CertRenewalDue(std::string_view cert_pem, system_clock::time_point now) {
  using namespace std::chrono;
  auto block = FirstPemBlock(cert_pem);
  if (!block) return RenewalCheck{system_clock::time_point{}, true};
  const auto* der = reinterpret_cast<const unsigned char*>(block->data());
  X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(block->size())));
  std::tm tm{};
  if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    ERR_clear_error();
    return RenewalCheck{system_clock::time_point{}, true};
  }
  const sys_days day{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  const int64_t expiry_s = (day.time_since_epoch().count() * int64_t{86400}) +
                           tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;

  // Compared in 128 bits: a certificate may name a notAfter (year 9999, say) far outside
  // what a nanosecond time_point holds.
  using ns_per_s = std::ratio_divide<std::ratio<1>, system_clock::period>;
  const __int128 expiry_ticks = static_cast<__int128>(expiry_s) * ns_per_s::num / ns_per_s::den;
  const __int128 window_ticks = duration_cast<system_clock::duration>(RenewalWindow).count();
  const bool due = static_cast<__int128>(now.time_since_epoch().count()) > expiry_ticks - window_ticks;

  const __int128 lo = system_clock::duration::min().count();
  const __int128 hi = system_clock::duration::max().count();
  const __int128 clamped = expiry_ticks < lo ? lo : (expiry_ticks > hi ? hi : expiry_ticks);
  return RenewalCheck{
      system_clock::time_point{system_clock::duration{static_cast<system_clock::rep>(clamped)}},
      due};
}

}  // namespace tarno::transport
