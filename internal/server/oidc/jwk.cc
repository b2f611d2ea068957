/*
 * Turns JSON Web Keys into OpenSSL public keys and checks JWS signatures with them. ParseJWK reads
 * the members, builds an RSA or EC key through FromData, which also validates it, and returns it
 * as an immutable Key. VerifySignature asks KeyFits whether the algorithm suits that key before
 * any cryptography runs, so a token's header cannot pick an algorithm the key is not meant for.
 * Failures come back as errors, and OpenSSL's per-thread error queue is cleared along the way so
 * that old entries do not colour later messages.
 */
#include "internal/server/oidc/jwk.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>

#include "internal/base/encoding.h"

namespace tarno::server::oidc {
namespace {

using base::Fail;
using base::Failf;

// One deleter for all the OpenSSL types used here; the overload is chosen by pointer type, so a
// new type held in Owned needs its own line.
struct Free {
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Returns null when the key is absent; when a key occurs more than once, the last one wins.
const base::JsonNode* KeyMember(const base::JsonNode& obj, std::string_view key) {
  const base::JsonNode* found = nullptr;
  for (const auto& m : obj.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// An absent member gives an empty string, the same as one present but empty. A member of another
// kind, JSON null included, is an error.
base::Result<std::string> StringMember(const base::JsonNode& obj, std::string_view key) {
  const base::JsonNode* v = KeyMember(obj, key);
  if (v == nullptr) return std::string();
  if (v->kind != base::JsonNode::Kind::kString) return Failf("jwk: {} is not a string", key);
  return v->string;
}

// A base64url parameter; unpadded as RFC 7518 asks, padded ones accepted as well.
base::Result<std::string> B64Member(const base::JsonNode& obj, std::string_view key) {
  auto text = StringMember(obj, key);
  if (!text) return Fail(text.error());
  if (text->empty()) return Failf("jwk: {} is missing", key);
  // A single "=" anywhere selects the padded variant: "AQAB" is decoded as unpadded, "AQ==" as
  // padded.
  auto raw = base::Base64Decode(*text, text->find('=') == std::string::npos
                                           ? base::Base64Variant::kUrlUnpadded
                                           : base::Base64Variant::kUrl);
  if (!raw) return Failf("jwk: {} is not base64url", key);
  return raw;
}

// Reports the oldest queued error and drops the rest, so the next failure on this thread does not
// pick up leftovers.
std::string OpensslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Builds a key holding only public parts, then checks it, so a key that parses but is
// mathematically wrong, such as an EC point off its curve, is refused. The builder stays the
// caller's.
base::Result<std::shared_ptr<EVP_PKEY>> FromData(const char* type, OSSL_PARAM_BLD* bld) {
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Failf("jwk: {} key: {}", type, OpensslReason());
  }
  // Ownership is taken before the check, so that the early return below frees the key.
  std::shared_ptr<EVP_PKEY> out(pkey, EVP_PKEY_free);
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return Failf("jwk: {} key is not valid", type);
  }
  return out;
}

base::Result<std::shared_ptr<EVP_PKEY>> RSAKey(const base::JsonNode& jwk) {
  auto n = B64Member(jwk, "n");
  if (!n) return Fail(n.error());
  auto e = B64Member(jwk, "e");
  if (!e) return Fail(e.error());
  // Both numbers are big-endian: the common exponent "AQAB" decodes to the bytes 01 00 01, which
  // is 65537. The builder keeps only references to the BIGNUMs until FromData converts it, so they
  // must live until then.
  Owned<BIGNUM> bn_n(BN_bin2bn(U(*n), static_cast<int>(n->size()), nullptr));
  Owned<BIGNUM> bn_e(BN_bin2bn(U(*e), static_cast<int>(e->size()), nullptr));
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return Failf("jwk: RSA key: {}", OpensslReason());
  }
  return FromData("RSA", bld.get());
}

base::Result<std::shared_ptr<EVP_PKEY>> ECKey(const base::JsonNode& jwk, const char* group,
                                              size_t coord) {
  auto x = B64Member(jwk, "x");
  if (!x) return Fail(x.error());
  auto y = B64Member(jwk, "y");
  if (!y) return Fail(y.error());
  // The length must match exactly, leading zero bytes included, because the point below has no
  // separators between its parts.
  if (x->size() != coord || y->size() != coord) return Fail("jwk: EC coordinates of the wrong size");
  // The byte 04 marks an uncompressed point, followed by x and y: 65 bytes for P-256 and 97 for
  // P-384. The string must outlive the FromData call, since the builder only refers to it.
  std::string point = "\x04" + *x + *y;
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return Failf("jwk: EC key: {}", OpensslReason());
  }
  return FromData("EC", bld.get());
}

// Looks only at what follows the two-letter family, so RS256, PS256 and ES256 share SHA-256. The
// family is left to KeyFits.
const EVP_MD* DigestOf(std::string_view alg) {
  std::string_view bits = alg.substr(2);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

}  // namespace

// The match is exact and case-sensitive. "none" and the HMAC algorithms are not listed, so KeyFits
// refuses them for every key.
bool SupportedAlg(std::string_view alg) {
  static constexpr std::array<std::string_view, 8> kAlgs = {
      "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384"};
  for (auto a : kAlgs) {
    if (a == alg) return true;
  }
  return false;
}

base::Result<std::shared_ptr<const Key>> ParseJWK(const base::JsonNode& jwk) {
  if (jwk.kind != base::JsonNode::Kind::kObject) return Fail("jwk: not an object");
  auto kty = StringMember(jwk, "kty");
  auto kid = StringMember(jwk, "kid");
  auto alg = StringMember(jwk, "alg");
  auto use = StringMember(jwk, "use");
  auto crv = StringMember(jwk, "crv");
  // All five members are checked before any is used, so a wrongly typed one rejects the key even
  // where it would not matter, such as crv on an RSA key.
  for (auto* r : {&kty, &kid, &alg, &use, &crv}) {
    if (!*r) return Fail(r->error());
  }
  // A key without "use" is accepted; one marked for anything but signing is not.
  if (!use->empty() && *use != "sig") return Fail("jwk: not a signing key");
  auto key = std::make_shared<Key>();
  key->kid = *kid;
  // The algorithm is stored unchecked: a key naming an unsupported one still parses, but KeyFits
  // then matches it with nothing.
  key->alg = *alg;
  // Starts as a failure, so a key type or curve that no branch below handles ends in this error.
  base::Result<std::shared_ptr<EVP_PKEY>> pkey = Fail("jwk: unsupported key type");
  if (*kty == "RSA") {
    key->type = Key::Type::kRSA;
    pkey = RSAKey(jwk);
  } else if (*kty == "EC" && *crv == "P-256") {
    key->type = Key::Type::kP256;
    pkey = ECKey(jwk, "prime256v1", 32);
  } else if (*kty == "EC" && *crv == "P-384") {
    key->type = Key::Type::kP384;
    pkey = ECKey(jwk, "secp384r1", 48);
  }
  if (!pkey) return Fail(pkey.error());
  key->pkey = *pkey;
  return std::shared_ptr<const Key>(std::move(key));
}

// A key that names its algorithm fits only that one. Otherwise the type decides: an RSA key
// without "alg" fits both RS256 and PS512, while each curve fits a single algorithm.
bool KeyFits(const Key& key, std::string_view alg) {
  if (!SupportedAlg(alg)) return false;
  if (!key.alg.empty() && key.alg != alg) return false;
  switch (key.type) {
    case Key::Type::kRSA: return alg.starts_with("RS") || alg.starts_with("PS");
    case Key::Type::kP256: return alg == "ES256";
    case Key::Type::kP384: return alg == "ES384";
  }
  return false;
}

base::Status VerifySignature(const Key& key, std::string_view alg, std::string_view input,
                             std::string_view signature) {
  const EVP_MD* md = DigestOf(alg);
  if (md == nullptr || !KeyFits(key, alg)) return Fail("signature algorithm does not fit the key");
  std::string sig(signature);
  if (alg.starts_with("ES")) {
    // JWS carries R and S as two fixed-size big-endian numbers; OpenSSL wants DER.
    const size_t half = key.type == Key::Type::kP256 ? 32 : 48;
    // R and S together are 64 bytes for P-256 and 96 for P-384; checking this first keeps both
    // reads below within the signature.
    if (signature.size() != 2 * half) return Fail("signature invalid");
    Owned<ECDSA_SIG> es(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(U(signature), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(U(signature.substr(half)), static_cast<int>(half), nullptr);
    // On success the ECDSA_SIG owns r and s, so they are freed by hand only on this failure path.
    if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
      BN_free(r);
      BN_free(s);
      return Failf("verify: {}", OpensslReason());
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, which is why it is released with
    // OPENSSL_free once copied.
    int n = i2d_ECDSA_SIG(es.get(), &der);
    if (n <= 0) return Failf("verify: {}", OpensslReason());
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // This context belongs to ctx and must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.pkey.get()) != 1) {
    return Failf("verify: {}", OpensslReason());
  }
  if (alg.starts_with("PS")) {
    // The salt must be as long as the digest, 32 bytes for PS256, and MGF1 uses the same hash; a
    // signature made with other parameters fails.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1) {
      return Failf("verify: {}", OpensslReason());
    }
  } else if (alg.starts_with("RS")) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      return Failf("verify: {}", OpensslReason());
    }
  }
  int ok = EVP_DigestVerify(ctx.get(), U(sig), sig.size(), U(input), input.size());
  ERR_clear_error();
  // OpenSSL returns 0 for a mismatch and may return a negative value for other failures; only 1 is
  // success, and the rest share one message.
  if (ok != 1) return Fail("signature invalid");
  return {};
}

}  // namespace tarno::server::oidc
