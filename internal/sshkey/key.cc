// Public keys: the type table, blob parsing, lines and fingerprints.
#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/quote.h"
#include "internal/sshkey/internal.h"
#include "internal/sshkey/wire.h"

namespace tarno::sshkey {
namespace {

using base::Fail;
using base::Failf;
using base::Result;

constexpr AlgoInfo kAlgos[] = {
    {KeyAlgo::kEd25519, "ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com", "", "", 0},
    {KeyAlgo::kEcdsaP256, "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
     "nistp256", "P-256", 32},
    {KeyAlgo::kEcdsaP384, "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
     "nistp384", "P-384", 48},
    {KeyAlgo::kEcdsaP521, "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com",
     "nistp521", "P-521", 66},
    {KeyAlgo::kRsa, "ssh-rsa", "ssh-rsa-cert-v01@openssh.com", "", "", 0},
};

// Reads the fields after the type name of a plain key and builds its OpenSSL key.
Result<Pkey> ReadPlainKey(WireReader& r, const AlgoInfo& info) {
  switch (info.algo) {
    case KeyAlgo::kEd25519: {
      auto pk = r.String("Ed25519 key");
      if (!pk) return Fail(pk.error());
      return Ed25519PublicKey(*pk);
    }
    case KeyAlgo::kEcdsaP256:
    case KeyAlgo::kEcdsaP384:
    case KeyAlgo::kEcdsaP521: {
      auto curve = r.String("ECDSA curve");
      if (!curve) return Fail(curve.error());
      if (*curve != info.curve) {
        return Failf("ECDSA curve {} does not match key type {}", QuoteType(*curve), info.name);
      }
      auto q = r.String("ECDSA point");
      if (!q) return Fail(q.error());
      return EcdsaPublicKey(info, *q);
    }
    case KeyAlgo::kRsa: {
      auto e = r.Mpint("RSA exponent");
      if (!e) return Fail(e.error());
      auto n = r.Mpint("RSA modulus");
      if (!n) return Fail(n.error());
      return RsaPublicKey(*e, *n);
    }
  }
  return Fail("unreachable");
}

}  // namespace

const AlgoInfo& Info(KeyAlgo algo) {
  for (const AlgoInfo& a : kAlgos) {
    if (a.algo == algo) return a;
  }
  return kAlgos[0];
}

std::string_view KeyTypeName(KeyAlgo algo) { return Info(algo).name; }

std::string QuoteType(std::string_view name) {
  // Only what looks like a type name is shown: a blob that is not a key may hold anything.
  const bool plausible = !name.empty() && name.size() <= 64 &&
                         std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                  c == '@';
                         });
  return plausible ? base::Quote(name) : "(not a type name)";
}

Result<TypeLookup> LookupType(std::string_view name) {
  for (const AlgoInfo& a : kAlgos) {
    if (name == a.name) return TypeLookup{&a, false};
    if (name == a.cert_name) return TypeLookup{&a, true};
  }
  // DSA is broken and the security-key types need a token this system never has.
  if (name == "ssh-dss" || name == "ssh-dss-cert-v01@openssh.com" || name.starts_with("sk-")) {
    return Failf("key type {} is not supported", QuoteType(name));
  }
  return Failf("unknown key type {}", QuoteType(name));
}

std::string Ed25519Blob(std::string_view pk) {
  WireWriter w;
  w.String("ssh-ed25519");
  w.String(pk);
  return w.Take();
}

std::string EcdsaBlob(const AlgoInfo& info, std::string_view q) {
  WireWriter w;
  w.String(info.name);
  w.String(info.curve);
  w.String(q);
  return w.Take();
}

std::string RsaBlob(std::string_view e, std::string_view n) {
  WireWriter w;
  w.String("ssh-rsa");
  w.Mpint(e);
  w.Mpint(n);
  return w.Take();
}

Result<PublicKey> ParsePublicKey(std::string_view blob) {
  WireReader r(blob);
  auto type = r.String("key type");
  if (!type) return Fail(type.error());
  auto lookup = LookupType(*type);
  if (!lookup) return Fail(lookup.error());
  if (lookup->cert) return ParseCertificate(blob, *lookup->info);
  auto pkey = ReadPlainKey(r, *lookup->info);
  if (!pkey) return Fail(pkey.error());
  if (auto st = r.End(lookup->info->name); !st) return Fail(st.error());
  return PublicKey(std::make_shared<const PublicKey::Rep>(PublicKey::Rep{
      std::string(*type), std::string(blob), lookup->info->algo, std::move(*pkey), nullptr}));
}

Result<PublicKey> ReadKeyFields(WireReader& r, const AlgoInfo& info) {
  const size_t start = r.Pos();
  auto pkey = ReadPlainKey(r, info);
  if (!pkey) return Fail(pkey.error());
  WireWriter w;
  w.String(info.name);
  w.Raw(r.Since(start));
  std::string blob = w.Take();
  return PublicKey(std::make_shared<const PublicKey::Rep>(
      PublicKey::Rep{std::string(info.name), std::move(blob), info.algo, std::move(*pkey), nullptr}));
}

std::string_view PublicKey::Type() const { return rep_->type; }
const std::string& PublicKey::Blob() const { return rep_->blob; }
KeyAlgo PublicKey::Algo() const { return rep_->algo; }
const Certificate* PublicKey::Cert() const { return rep_->cert.get(); }

bool operator==(const PublicKey& a, const PublicKey& b) {
  if (!a || !b) return !a && !b;
  return a.Blob() == b.Blob();
}

base::Status PublicKey::Verify(std::string_view data, std::string_view signature) const {
  WireReader r(signature);
  auto algorithm = r.String("signature algorithm");
  if (!algorithm) return Fail(algorithm.error());
  auto sig = r.String("signature");
  if (!sig) return Fail(sig.error());
  if (auto st = r.End("signature"); !st) return st;
  const AlgoInfo& info = Info(rep_->algo);
  if (info.algo == KeyAlgo::kRsa) {
    if (*algorithm == "ssh-rsa") {
      return Fail("signature algorithm \"ssh-rsa\" (SHA-1) is not accepted");
    }
  } else if (*algorithm != info.name) {
    return Failf("signature algorithm {} does not fit a {} key", QuoteType(*algorithm),
                 info.name);
  }
  return RawVerify(rep_->pkey.get(), info.algo, *algorithm, data, *sig);
}

std::string AuthorizedKeyLine(const PublicKey& key) {
  return std::string(key.Type()) + " " +
         base::Base64Encode(key.Blob(), base::Base64Variant::kStandard);
}

std::string Fingerprint(const PublicKey& key) {
  const std::string& blob = key.Cert() != nullptr ? key.Cert()->key.Blob() : key.Blob();
  return "SHA256:" +
         base::Base64Encode(base::Sha256(blob), base::Base64Variant::kStandardUnpadded);
}

}  // namespace tarno::sshkey
