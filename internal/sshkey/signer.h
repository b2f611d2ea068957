// Private keys: signing, certificate signers, generation and the private-key file formats.
// Part of package sshkey; see sshkey.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sshkey/cert.h"
#include "internal/sshkey/key.h"

namespace tarno::sshkey {

// The cause of ParsePrivateKey's error for a passphrase-protected key, which this package
// never opens.
inline const base::Error ErrEncryptedKey = base::Error::Sentinel("private key is encrypted");

// A private key that signs, presenting either its own public key or a certificate over it.
// Immutable and cheap to copy; safe for concurrent signing from any number of threads (each
// signature uses its own OpenSSL context over the shared, read-only key).
//
// A default-constructed Signer is empty: it converts to false and may only be assigned.
class Signer {
 public:
  Signer() = default;
  explicit operator bool() const { return rep_ != nullptr; }

  // What the signer presents: its plain public key, or the certificate it was given.
  const PublicKey& Public() const;
  // Its own plain public key, also when it presents a certificate.
  const PublicKey& PlainPublic() const;

  // An SSH signature blob (string algorithm, string signature) over `data`. `algorithm`
  // empty picks the key's default ("rsa-sha2-512" for RSA); RSA keys also take
  // "rsa-sha2-256". Any other algorithm fails.
  base::Result<std::string> Sign(std::string_view data, std::string_view algorithm = {}) const;

  // A signer over the same key that presents `cert`, which must be a certificate whose
  // certified key is this key ("certificate is not over this key" otherwise).
  base::Result<Signer> WithCertificate(const PublicKey& cert) const;

  struct Rep;  // package-private (internal.h)
  explicit Signer(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  const Rep& rep() const { return *rep_; }

 private:
  std::shared_ptr<const Rep> rep_;
};

// A new Ed25519 key from the system's cryptographic random source.
base::Result<Signer> GenerateEd25519();

// Reads an unencrypted private key: the OpenSSH format ("BEGIN OPENSSH PRIVATE KEY", any of
// the key types of this package) or PEM as PKCS#8 ("BEGIN PRIVATE KEY"), PKCS#1 ("BEGIN RSA
// PRIVATE KEY") or SEC1 ("BEGIN EC PRIVATE KEY"). White space may surround the armour. An
// encrypted key fails with an error that Is ErrEncryptedKey. Errors never carry key bytes.
base::Result<Signer> ParsePrivateKey(std::string_view text);

// The OpenSSH private-key format, unencrypted, PEM-armoured (70 Base64 characters a line,
// ending in a line break), with `comment`. Only Ed25519 keys are written; the two check
// words come from `random`, whose failure is returned as it comes.
base::Result<std::string> MarshalPrivateKey(const Signer& key, std::string_view comment,
                                            const RandomFill& random = SystemRandom);

}  // namespace tarno::sshkey
