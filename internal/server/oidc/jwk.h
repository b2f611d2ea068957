// Public keys of a provider's key set (JWK) and JWS signature checks on OpenSSL 3.
// Internal to package oidc.
//
// Thread-safety: a Key is immutable once parsed; the functions are pure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/jsontree.h"
#include "internal/server/oidc/oidc.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tarno::server::oidc {

struct Verifier::Key {
  enum class Type { kRSA, kP256, kP384 };
  std::string kid;  // "" when the key has none
  std::string alg;  // the key's own "alg", "" when it names none
  Type type = Type::kRSA;
  std::shared_ptr<EVP_PKEY> pkey;
};
using Key = Verifier::Key;

// One member of "keys". Fails for a key type or curve this package does not verify with,
// a "use" other than "sig", or malformed parameters (a point off its curve included).
base::Result<std::shared_ptr<const Key>> ParseJWK(const base::JsonNode& jwk);

// True for the signature algorithms an ID token may use.
bool SupportedAlg(std::string_view alg);

// The algorithm can be checked with this key: RS*/PS* with RSA, ES256 with P-256, ES384
// with P-384, and the key's own "alg" (when it names one) equal to it.
bool KeyFits(const Key& key, std::string_view alg);

// Checks a JWS signature over `input` (header "." payload). REQUIRES: KeyFits(key, alg).
base::Status VerifySignature(const Key& key, std::string_view alg, std::string_view input,
                             std::string_view signature);

}  // namespace tarno::server::oidc
