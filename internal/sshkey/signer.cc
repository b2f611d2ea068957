// Signers: a private key that signs, presenting its own public key or a certificate.
#include "internal/sshkey/internal.h"
#include "internal/sshkey/wire.h"

namespace tarno::sshkey {

using base::Fail;
using base::Failf;
using base::Result;

const PublicKey& Signer::Public() const { return rep_->presented; }
const PublicKey& Signer::PlainPublic() const { return rep_->plain; }

Result<std::string> Signer::Sign(std::string_view data, std::string_view algorithm) const {
  const AlgoInfo& info = Info(rep_->plain.Algo());
  std::string_view alg = algorithm;
  if (info.algo == KeyAlgo::kRsa) {
    if (alg.empty()) alg = "rsa-sha2-512";
    if (alg != "rsa-sha2-512" && alg != "rsa-sha2-256") {
      return Failf("signature algorithm {} is not accepted for an RSA key", QuoteType(alg));
    }
  } else {
    if (alg.empty()) alg = info.name;
    if (alg != info.name) {
      return Failf("signature algorithm {} does not fit a {} key", QuoteType(alg), info.name);
    }
  }
  auto raw = RawSign(rep_->pkey.get(), info.algo, alg, data);
  if (!raw) return Fail(raw.error());
  WireWriter w;
  w.String(alg);
  w.String(*raw);
  return w.Take();
}

Result<Signer> Signer::WithCertificate(const PublicKey& cert) const {
  if (!cert || cert.Cert() == nullptr) return Fail("not a certificate");
  if (!(cert.Cert()->key == rep_->plain)) return Fail("certificate is not over this key");
  return Signer(std::make_shared<const Rep>(Rep{rep_->pkey, rep_->plain, cert}));
}

Result<Signer> MakeSigner(Pkey pkey, std::string_view public_blob) {
  auto pub = ParsePublicKey(public_blob);
  if (!pub) return Fail(pub.error());
  Signer s(std::make_shared<const Signer::Rep>(Signer::Rep{std::move(pkey), *pub, *pub}));
  // A pairwise test: a file whose private parts do not belong to its public key (a spoiled
  // exponent, a wrong embedded point) would otherwise sign without ever verifying.
  auto sig = s.Sign("sshkey pairwise test");
  if (!sig || !pub->Verify("sshkey pairwise test", *sig)) {
    return Fail("private key does not match its public key");
  }
  return s;
}

Result<Signer> GenerateEd25519() {
  auto pkey = NewEd25519Key();
  if (!pkey) return Fail(pkey.error());
  auto blob = PublicBlobOf(pkey->get());
  if (!blob) return Fail(blob.error());
  return MakeSigner(std::move(*pkey), *blob);
}

}  // namespace tarno::sshkey
