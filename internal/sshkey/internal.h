// Package-private parts of sshkey: the representations behind PublicKey and Signer, the
// table of key algorithms and the OpenSSL helpers (the only place OpenSSL is called).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sshkey/cert.h"
#include "internal/sshkey/key.h"
#include "internal/sshkey/signer.h"

namespace tarno::sshkey {

// An OpenSSL key, shared read-only once made: OpenSSL allows concurrent signing and
// verifying with one EVP_PKEY as long as each operation has its own context.
using Pkey = std::shared_ptr<EVP_PKEY>;

struct AlgoInfo {
  KeyAlgo algo;
  std::string_view name;       // plain key type, also the signature algorithm (not RSA)
  std::string_view cert_name;  // certificate type
  std::string_view curve;      // ECDSA: the curve name inside blobs ("nistp256")
  std::string_view group;      // ECDSA: OpenSSL's group name ("P-256")
  size_t field_bytes;          // ECDSA: bytes of one coordinate
};

const AlgoInfo& Info(KeyAlgo algo);

// The algorithm of a type name and whether it names a certificate; a refused or unknown
// name fails with "key type <quoted> is not supported" / "unknown key type <quoted>".
struct TypeLookup {
  const AlgoInfo* info;
  bool cert;
};
base::Result<TypeLookup> LookupType(std::string_view name);

// A type name fit for an error text: quoted when it looks like one (letters, digits and
// "-_.@", at most 64 bytes), else a placeholder, so that no stray key bytes are printed.
std::string QuoteType(std::string_view name);

struct PublicKey::Rep {
  std::string type;
  std::string blob;
  KeyAlgo algo;
  Pkey pkey;  // the verifying key: the certified key's for a certificate
  std::shared_ptr<const Certificate> cert;
};

struct Signer::Rep {
  Pkey pkey;            // the private key
  PublicKey plain;      // its own public key
  PublicKey presented;  // plain, or a certificate over it
};

// Plain public blobs of each algorithm.
std::string Ed25519Blob(std::string_view pk);
std::string EcdsaBlob(const AlgoInfo& info, std::string_view q);
std::string RsaBlob(std::string_view e, std::string_view n);

// Wraps a private OpenSSL key whose public half has the plain blob `public_blob`.
base::Result<Signer> MakeSigner(Pkey pkey, std::string_view public_blob);

// ---- OpenSSL (evp.cc) ----

// The reason of the last OpenSSL failure on this thread, and the thread's queue cleared.
std::string OpensslReason();

// Public keys; the ECDSA point must be an uncompressed point on the curve, the RSA modulus
// between 1024 and 16384 bits.
base::Result<Pkey> Ed25519PublicKey(std::string_view pk);
base::Result<Pkey> EcdsaPublicKey(const AlgoInfo& info, std::string_view q);
base::Result<Pkey> RsaPublicKey(std::string_view e, std::string_view n);

// Private keys from their parts (magnitudes in big-endian bytes). The ECDSA key's d must
// give q; the RSA key's p times q must be n.
base::Result<Pkey> Ed25519PrivateKey(std::string_view seed);
base::Result<Pkey> EcdsaPrivateKey(const AlgoInfo& info, std::string_view q, std::string_view d);
base::Result<Pkey> RsaPrivateKey(std::string_view n, std::string_view e, std::string_view d,
                                 std::string_view iqmp, std::string_view p, std::string_view q);
// A new Ed25519 key and its seed.
base::Result<Pkey> NewEd25519Key();
// The raw parts of an Ed25519 private key.
base::Result<std::string> Ed25519Seed(EVP_PKEY* pkey);
// The plain public blob of a private key read by OpenSSL, which must be Ed25519, ECDSA on
// one of the three curves, or RSA of an accepted size.
base::Result<std::string> PublicBlobOf(EVP_PKEY* pkey);
// DER-encoded private keys: "PrivateKeyInfo" (PKCS#8), or the type-specific structures of
// "RSA" (PKCS#1) and "EC" (SEC1).
base::Result<Pkey> DecodeDerPrivateKey(std::string_view der, const char* structure,
                                       const char* key_type);

// The signature field's inner bytes for `algorithm` (the name in the blob): Ed25519's 64
// bytes, ECDSA's mpint r and mpint s, RSA's signature.
base::Result<std::string> RawSign(EVP_PKEY* pkey, KeyAlgo algo, std::string_view algorithm,
                                  std::string_view data);
base::Status RawVerify(EVP_PKEY* pkey, KeyAlgo algo, std::string_view algorithm,
                       std::string_view data, std::string_view sig);

}  // namespace tarno::sshkey

namespace tarno::sshkey {

class WireReader;

// Reads the fields of a plain key of `info` that follow its type name (in a blob, or inside
// a certificate) and returns that plain key.
base::Result<PublicKey> ReadKeyFields(WireReader& r, const AlgoInfo& info);

// ---- Certificates (cert.cc) ----

// Reads a certificate blob of the algorithm `info`; the type name has been read already.
base::Result<PublicKey> ParseCertificate(std::string_view blob, const AlgoInfo& info);

// The encoding of `cert` up to the signature field, with its nonce and signing key.
std::string CertificateSignedBytes(const Certificate& cert);

}  // namespace tarno::sshkey
