// Certificates: reading, encoding, signing and the standard check.
#include <algorithm>
#include <chrono>

#include "internal/base/crypto.h"
#include "internal/base/quote.h"
#include "internal/sshkey/internal.h"
#include "internal/sshkey/wire.h"

namespace tarno::sshkey {
namespace {

using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

// As many principals as OpenSSH reads in one certificate.
constexpr size_t kMaxPrincipals = 256;
// The length SignCertificate generates; ParseCertificate takes a nonce of any length.
constexpr size_t kNonceSize = 32;

// Reads name and data pairs until the field is used up. Order and duplicates are kept, an empty
// field gives an empty list, and a name without data after it is an error.
Result<std::vector<CertOption>> ReadOptions(std::string_view field, std::string_view what) {
  std::vector<CertOption> out;
  WireReader r(field);
  while (!r.Empty()) {
    auto name = r.String(what);
    if (!name) return Fail(name.error());
    auto data = r.String(what);
    if (!data) return Fail(data.error());
    out.push_back(CertOption{std::string(*name), std::string(*data)});
  }
  return out;
}

void WriteOptions(WireWriter& w, const std::vector<CertOption>& options) {
  // The pairs are gathered first because they go out as one string, whose length precedes its
  // bytes. An empty list still writes an empty string.
  WireWriter inner;
  for (const CertOption& o : options) {
    inner.String(o.name);
    inner.String(o.data);
  }
  w.String(inner.Bytes());
}

}  // namespace

// Reads the fields strictly in wire order, each error ending the parse. The leading type name is
// only stepped over, so info must be the entry for this blob's type. The signature is checked for
// shape alone; whether it verifies is left to CheckCertificate.
Result<PublicKey> ParseCertificate(std::string_view blob, const AlgoInfo& info) {
  WireReader r(blob);
  auto type = r.String("certificate type name");
  if (!type) return Fail(type.error());
  auto cert = std::make_shared<Certificate>();
  auto nonce = r.String("certificate nonce");
  if (!nonce) return Fail(nonce.error());
  cert->nonce = *nonce;
  auto key = ReadKeyFields(r, info);
  if (!key) return Fail(key.error());
  cert->key = std::move(*key);
  auto serial = r.Uint64("certificate serial");
  if (!serial) return Fail(serial.error());
  cert->serial = *serial;
  auto ctype = r.Uint32("certificate type");
  if (!ctype) return Fail(ctype.error());
  // Checked while still a plain number, so that the cast below yields one of the two named values.
  if (*ctype != static_cast<uint32_t>(CertType::kUser) &&
      *ctype != static_cast<uint32_t>(CertType::kHost)) {
    return Failf("certificate type {} is neither user nor host", *ctype);
  }
  cert->type = static_cast<CertType>(*ctype);
  auto key_id = r.String("certificate key id");
  if (!key_id) return Fail(key_id.error());
  cert->key_id = *key_id;
  auto principals = r.String("certificate principals");
  if (!principals) return Fail(principals.error());
  for (WireReader pr(*principals); !pr.Empty();) {
    // Tested before the next read: 256 principals pass, and a 257th entry fails the parse.
    if (cert->principals.size() == kMaxPrincipals) {
      return Failf("certificate names more than {} principals", kMaxPrincipals);
    }
    auto p = pr.String("certificate principal");
    if (!p) return Fail(p.error());
    cert->principals.emplace_back(*p);
  }
  auto after = r.Uint64("certificate valid-after");
  if (!after) return Fail(after.error());
  auto before = r.Uint64("certificate valid-before");
  if (!before) return Fail(before.error());
  cert->valid_after = *after;
  cert->valid_before = *before;
  auto critical = r.String("certificate critical options");
  if (!critical) return Fail(critical.error());
  auto crit_list = ReadOptions(*critical, "certificate critical option");
  if (!crit_list) return Fail(crit_list.error());
  cert->critical_options = std::move(*crit_list);
  auto extensions = r.String("certificate extensions");
  if (!extensions) return Fail(extensions.error());
  auto ext_list = ReadOptions(*extensions, "certificate extension");
  if (!ext_list) return Fail(ext_list.error());
  cert->extensions = std::move(*ext_list);
  auto reserved = r.String("certificate reserved field");
  if (!reserved) return Fail(reserved.error());
  cert->reserved = *reserved;
  auto sig_key = r.String("certificate signing key");
  if (!sig_key) return Fail(sig_key.error());
  auto ca = ParsePublicKey(*sig_key);
  if (!ca) return base::Failw(ca.error(), "certificate signing key");
  // ParsePublicKey accepts certificates too, so chains are ruled out here: the signer must be a
  // plain key.
  if (ca->Cert() != nullptr) return Fail("certificate signing key is itself a certificate");
  cert->signature_key = std::move(*ca);
  // Must come after the signing key is read and before the signature: the signature covers
  // everything up to this position, type name and nonce included. The bytes are kept as received,
  // so verification does not depend on encoding the fields again.
  cert->signed_bytes = std::string(blob.substr(0, r.Pos()));
  auto sig = r.String("certificate signature");
  if (!sig) return Fail(sig.error());
  {
    // The signature field holds two strings of its own, an algorithm name and the signature bytes,
    // with nothing after them. The field is stored whole, as Verify and SignatureAlgorithm expect
    // it.
    WireReader sr(*sig);
    auto algorithm = sr.String("certificate signature algorithm");
    if (!algorithm) return Fail(algorithm.error());
    auto bytes = sr.String("certificate signature");
    if (!bytes) return Fail(bytes.error());
    if (auto st = sr.End("certificate signature"); !st) return Fail(st.error());
  }
  cert->signature = *sig;
  if (auto st = r.End("certificate"); !st) return Fail(st.error());
  // Taken before cert is moved from below. The result carries the certificate's type name and blob
  // together with the key material of the certified key.
  Pkey pkey = cert->key.rep().pkey;
  return PublicKey(std::make_shared<const PublicKey::Rep>(PublicKey::Rep{
      std::string(info.cert_name), std::string(blob), info.algo, std::move(pkey),
      std::move(cert)}));
}

// Encodes the fields in the order ParseCertificate reads them, stopping before the signature; a
// change to one must be made in the other. The certified key and the signature key must be set.
std::string CertificateSignedBytes(const Certificate& cert) {
  const AlgoInfo& info = Info(cert.key.Algo());
  WireWriter w;
  w.String(info.cert_name);
  w.String(cert.nonce);
  // The certified key's fields as in its plain blob, after the type name.
  WireReader plain(cert.key.Blob());
  // The plain blob opens with its own type name, which is read off and left out because the
  // certificate's type name already stands at the front.
  if (plain.String("key type")) w.Raw(plain.Rest());
  w.Uint64(cert.serial);
  w.Uint32(static_cast<uint32_t>(cert.type));
  w.String(cert.key_id);
  WireWriter principals;
  for (const std::string& p : cert.principals) principals.String(p);
  w.String(principals.Bytes());
  w.Uint64(cert.valid_after);
  w.Uint64(cert.valid_before);
  WriteOptions(w, cert.critical_options);
  WriteOptions(w, cert.extensions);
  w.String(cert.reserved);
  w.String(cert.signature_key.Blob());
  return w.Take();
}

// An option's data is itself one wire string, and this unwraps it. Empty data, as a flag such as
// permit-pty has, is an error, and so are bytes after the string.
Result<std::string> CertOptionValue(const CertOption& option) {
  WireReader r(option.data);
  auto value = r.String(option.name);
  if (!value) return Fail(value.error());
  if (auto st = r.End(option.name); !st) return Fail(st.error());
  return std::string(*value);
}

// The inverse of CertOptionValue: the value "ls" is stored as six bytes, the four-byte length 2
// and then the two letters.
CertOption StringOption(std::string name, std::string_view value) {
  WireWriter w;
  w.String(value);
  return CertOption{std::move(name), w.Take()};
}

// With duplicate names the first one wins. The pointer leads into critical_options and is good
// only while that list is unchanged.
const CertOption* Certificate::CriticalOption(std::string_view name) const {
  for (const CertOption& o : critical_options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::string Certificate::SignatureAlgorithm() const {
  WireReader r(signature);
  auto algorithm = r.String("signature algorithm");
  // Empty when no name can be read, as for a template that has not been signed.
  return algorithm ? std::string(*algorithm) : std::string();
}

// Has the shape of a RandomFill, so it can be passed to SignCertificate; it reports no failure of
// its own.
Status SystemRandom(std::span<unsigned char> out) {
  const std::string bytes = base::RandomBytes(out.size());
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}

// Works on a copy of the template, replacing its nonce and signature key; the other signed fields
// are taken as they stand. The finished blob is parsed again, so the result has its signature and
// signed bytes filled in, and a template that ParseCertificate would refuse, such as one with 257
// principals, fails here, though only after the CA has signed.
Result<PublicKey> SignCertificate(const Certificate& tmpl, const Signer& ca,
                                  const RandomFill& random) {
  if (!tmpl.key || tmpl.key.Cert() != nullptr) {
    return Fail("sign certificate: the key to certify must be a plain public key");
  }
  Certificate cert = tmpl;
  // Sized first, because random fills the existing bytes in place.
  cert.nonce.assign(kNonceSize, '\0');
  if (auto st = random(std::span(reinterpret_cast<unsigned char*>(cert.nonce.data()),
                                 cert.nonce.size()));
      !st) {
    return Fail(st.error());
  }
  // Must be set before the encoding below, since the signing key is part of what gets signed.
  cert.signature_key = ca.PlainPublic();
  std::string blob = CertificateSignedBytes(cert);
  auto sig = ca.Sign(blob);
  if (!sig) return Fail(sig.error());
  WireWriter w;
  // The blob is already a run of encoded fields, so it goes in without a length; the signature is
  // appended as a string.
  w.Raw(blob);
  w.String(*sig);
  auto out = ParsePublicKey(w.Bytes());
  if (!out) return base::Failw(out.error(), "sign certificate");
  return out;
}

// Runs its tests in a fixed order and returns the first failure, so an expired certificate with a
// bad signature is reported as expired. Neither the certificate's type nor the identity of its
// signing key is examined; success means that the named signing key signed these contents. An
// empty principal skips the first test, while a certificate listing no principals fails any
// principal asked for.
Status CheckCertificate(const Certificate& cert, const CertCheck& check) {
  if (!check.principal.empty() &&
      std::find(cert.principals.begin(), cert.principals.end(), check.principal) ==
          cert.principals.end()) {
    return Failf("ssh: principal {} not in the certificate's principals",
                 base::Quote(check.principal));
  }
  if (check.is_revoked && check.is_revoked(cert.serial)) {
    return Failf("ssh: certificate serial {} revoked", cert.serial);
  }
  // Each critical option has to be on the supported list, by name only; its data is not
  // interpreted. Extensions are not examined.
  for (const CertOption& o : cert.critical_options) {
    const auto& ok = check.supported_critical_options;
    if (std::find(ok.begin(), ok.end(), o.name) == ok.end()) {
      return Failf("ssh: unsupported critical option {} in certificate", base::Quote(o.name));
    }
  }
  // floor rounds down, so half a second before the epoch becomes -1 and not 0.
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(check.now.time_since_epoch()).count();
  // The sign is tested before the cast, which would turn -1 into a huge time. The start is
  // inclusive and the end below exclusive: from 100 to 200, seconds 100 through 199 are valid.
  if (now < 0 || static_cast<uint64_t>(now) < cert.valid_after) {
    return Fail("ssh: cert is not yet valid");
  }
  if (cert.valid_before != kCertForever && static_cast<uint64_t>(now) >= cert.valid_before) {
    return Fail("ssh: cert has expired");
  }
  // A Certificate filled in by hand has no signed_bytes and fails here; it has to come from
  // parsing or signing.
  if (!cert.signature_key || cert.signed_bytes.empty() ||
      !cert.signature_key.Verify(cert.signed_bytes, cert.signature)) {
    return Fail("ssh: certificate signature does not verify");
  }
  return {};
}

}  // namespace tarno::sshkey
