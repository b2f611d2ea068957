// Signing keys and ID tokens for tests of the sign-in client and for the development
// sign-in provider (tools/devoidc): fresh RSA, P-256 and P-384 keys, their JWK set, and
// compact JWS tokens with the faults a verifier must refuse.
//
// Thread-safety: a SigningKeys is immutable after construction; Sign is safe for
// concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace tarno::server::oidc::testutil {

struct SignOptions {
  std::optional<std::string> kid{};  // replaces the key's own kid ("" leaves it out)
  bool corrupt_signature = false;  // flip a bit of the signature
};

class SigningKeys {
 public:
  // Three new keys with random kids.
  SigningKeys();
  ~SigningKeys();
  SigningKeys(const SigningKeys&) = delete;
  SigningKeys& operator=(const SigningKeys&) = delete;

  // {"keys":[RSA, P-256, P-384]} with kty, kid, use "sig" and the public parameters.
  std::string JWKS() const;
  const std::string& rsa_kid() const { return rsa_kid_; }
  const std::string& ec_kid() const { return ec_kid_; }

  // A compact JWS of `claims` (a JSON object text). `alg`: RS256/384/512 and PS256/384/512
  // (the RSA key), ES256 (P-256), ES384 (P-384), "none" (no signature) or HS256 keyed with
  // the RSA public key's PEM text (the key-confusion attack).
  std::string Sign(std::string_view alg, std::string_view claims, SignOptions options = {}) const;

 private:
  std::shared_ptr<EVP_PKEY> rsa_, p256_, p384_;
  std::string rsa_kid_, ec_kid_, ec384_kid_;
};

}  // namespace tarno::server::oidc::testutil
