/*
 * Makes fresh signing keys with OpenSSL and turns them into a JWK set and compact JWS tokens. The
 * constructor generates the keys and their kids, JWKS publishes the public numbers, and Sign picks
 * a key from the algorithm name and puts its kid in the header, so that a verifier can find the
 * matching JWK. The helpers convert between OpenSSL's forms and those of JOSE: big numbers become
 * big-endian bytes, and DER signatures become R and S side by side.
 */
#include "internal/server/oidc/signer_testutil.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/random/random.h"

namespace tarno::server::oidc::testutil {
namespace {

std::string B64(std::string_view raw) {
  return base::Base64Encode(raw, base::Base64Variant::kUrlUnpadded);
}

std::shared_ptr<EVP_PKEY> Generate(const char* type, const char* param) {
  // The argument after `type` is variadic, so nothing converts it: RSA reads a size_t bit count,
  // hence size_t{2048}, and EC reads a curve name.
  EVP_PKEY* k = param == nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{2048})
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, type, param);
  if (k == nullptr) throw std::runtime_error("key generation failed");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Returns the number as big-endian bytes, left-padded with zeros to `width`. EC coordinates need
// the padding: a P-256 x that fits in 31 bytes must still come out as 32. With width 0 the result
// has no leading zeros, the form a JWK wants for n and e.
std::string BnParam(EVP_PKEY* k, const char* name, size_t width = 0) {
  // Starting from null makes OpenSSL allocate the number, which is then freed here.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) throw std::runtime_error("key parameter");
  size_t n = static_cast<size_t>(BN_num_bytes(bn));
  size_t size = std::max(n, width);
  std::string out(size, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size));
  BN_free(bn);
  return out;
}

std::string SignDigest(EVP_PKEY* key, const EVP_MD* md, std::string_view input, int padding) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  std::string sig;
  size_t len = 0;
  if (EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1) {
    // An EC key passes padding 0 and skips both branches, as these settings exist for RSA only.
    // JWS fixes the PSS salt length to the digest's length and uses the same hash for MGF1.
    if (padding == RSA_PKCS1_PSS_PADDING) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md);
    } else if (padding == RSA_PKCS1_PADDING) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    }
    auto in = reinterpret_cast<const unsigned char*>(input.data());
    // The first call only asks for the maximum size. A DER ECDSA signature can turn out shorter,
    // so the second call's length trims the string.
    if (EVP_DigestSign(ctx, nullptr, &len, in, input.size()) == 1) {
      sig.resize(len);
      if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                         input.size()) == 1) {
        sig.resize(len);
      } else {
        sig.clear();
      }
    }
  }
  EVP_MD_CTX_free(ctx);
  // Thrown only after the context is freed, so a failure at any step above leaks nothing.
  if (sig.empty()) throw std::runtime_error("signing failed");
  return sig;
}

// DER ECDSA signature to the JWS form: R and S, each `half` bytes.
std::string RawECDSA(const std::string& der, size_t half) {
  // d2i_ECDSA_SIG advances the pointer it is given, hence the separate variable.
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (s == nullptr) throw std::runtime_error("ecdsa signature");
  std::string out(2 * half, '\0');
  // R and S still belong to `s`. Padding keeps S at a fixed offset: with half = 32, a 31-byte R
  // gets one leading zero and S starts at byte 32 of 64.
  BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char*>(out.data()),
               static_cast<int>(half));
  BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char*>(out.data() + half),
               static_cast<int>(half));
  ECDSA_SIG_free(s);
  return out;
}

std::string PublicPEM(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

const EVP_MD* Digest(std::string_view bits) {
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return EVP_sha256();
}

}  // namespace

SigningKeys::SigningKeys()
    : rsa_(Generate("RSA", nullptr)), p256_(Generate("EC", "P-256")), p384_(Generate("EC", "P-384")),
      rsa_kid_("rsa-" + random::Hex(4)), ec_kid_("ec-" + random::Hex(4)),
      ec384_kid_("ec384-" + random::Hex(4)) {}

SigningKeys::~SigningKeys() = default;

std::string SigningKeys::JWKS() const {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  keys.push_back({{"kty", "RSA"},
                  {"kid", rsa_kid_},
                  {"use", "sig"},
                  {"n", B64(BnParam(rsa_.get(), OSSL_PKEY_PARAM_RSA_N))},
                  {"e", B64(BnParam(rsa_.get(), OSSL_PKEY_PARAM_RSA_E))}});
  keys.push_back({{"kty", "EC"},
                  {"kid", ec_kid_},
                  {"use", "sig"},
                  {"crv", "P-256"},
                  {"x", B64(BnParam(p256_.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
                  {"y", B64(BnParam(p256_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))}});
  keys.push_back({{"kty", "EC"},
                  {"kid", ec384_kid_},
                  {"use", "sig"},
                  {"crv", "P-384"},
                  {"x", B64(BnParam(p384_.get(), OSSL_PKEY_PARAM_EC_PUB_X, 48))},
                  {"y", B64(BnParam(p384_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 48))}});
  return nlohmann::ordered_json{{"keys", keys}}.dump();
}

std::string SigningKeys::Sign(std::string_view alg, std::string_view claims,
                              SignOptions options) const {
  std::string kid;
  // ES384 has to be tested before the shorter prefix "ES", which would match it too and select the
  // P-256 kid.
  if (alg.starts_with("ES384")) {
    kid = ec384_kid_;
  } else if (alg.starts_with("ES")) {
    kid = ec_kid_;
  } else {
    kid = rsa_kid_;
  }
  if (options.kid) kid = *options.kid;
  nlohmann::ordered_json header = {{"alg", std::string(alg)}, {"typ", "JWT"}};
  if (!kid.empty()) header["kid"] = kid;
  // The signature covers the encoded text, dot included. `claims` goes in byte for byte, without
  // being parsed.
  const std::string input = B64(header.dump()) + "." + B64(claims);
  std::string sig;
  // "RS384" gives "384". The length test covers "none" and keeps substr from throwing on a name
  // shorter than two characters.
  const std::string_view bits = alg.size() >= 5 ? alg.substr(2) : std::string_view("256");
  if (alg == "none") {
    sig = "";
  } else if (alg == "HS256") {
    sig = base::HmacSha256(PublicPEM(rsa_.get()), input);
  } else if (alg.starts_with("RS")) {
    sig = SignDigest(rsa_.get(), Digest(bits), input, RSA_PKCS1_PADDING);
  } else if (alg.starts_with("PS")) {
    sig = SignDigest(rsa_.get(), Digest(bits), input, RSA_PKCS1_PSS_PADDING);
  } else if (alg == "ES256") {
    sig = RawECDSA(SignDigest(p256_.get(), EVP_sha256(), input, 0), 32);
  } else if (alg == "ES384") {
    sig = RawECDSA(SignDigest(p384_.get(), EVP_sha384(), input, 0), 48);
  } else {
    throw std::invalid_argument("unknown algorithm");
  }
  // Changes one bit but not the length: a 64-byte ES256 signature is altered at byte 32, the first
  // of S. The empty signature of "none" has no byte to flip.
  if (options.corrupt_signature && !sig.empty()) sig[sig.size() / 2] ^= 0x01;
  return input + "." + B64(sig);
}

}  // namespace tarno::server::oidc::testutil
