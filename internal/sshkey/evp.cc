// Every OpenSSL call of the package. Keys are built through the provider interfaces of
// OpenSSL 3 (OSSL_PARAM, EVP_PKEY_fromdata, OSSL_DECODER), never through the deprecated
// per-algorithm structures.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>

#include "internal/sshkey/internal.h"
#include "internal/sshkey/wire.h"

namespace tarno::sshkey {
namespace {

using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

// Both limits are inclusive and apply to the modulus length in bits.
constexpr int kMinRsaBits = 1024;
constexpr int kMaxRsaBits = 16384;
// Serves for the public key and for the private seed, which are both 32 bytes long.
constexpr size_t kEd25519Size = 32;

// Only a change of pointer type: nothing is copied and no terminator is promised, so each call
// must pass the length too.
const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// BN_clear_free wipes the number before freeing it, which matters because private exponents and
// factors are held in this type.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads an unsigned big-endian number, so leading zero bytes make no difference and empty input
// gives zero. The result is null when allocation fails, and callers must test it before use.
Bn ToBn(std::string_view magnitude) {
  return Bn(BN_bin2bn(U(magnitude), static_cast<int>(magnitude.size()), nullptr));
}

// Gives the shortest big-endian form: 65537 becomes the three bytes 01 00 01, and zero becomes an
// empty string. Where a fixed width is needed, as for EC coordinates, BN_bn2binpad is used
// instead.
std::string BnBytes(const BIGNUM* b) {
  std::string out(static_cast<size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Pkey Own(EVP_PKEY* p) { return Pkey(p, EVP_PKEY_free); }

// One deleter with an overload for each OpenSSL type, so that Owned<T> picks the right free
// function from its argument.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(OSSL_DECODER_CTX* d) const { OSSL_DECODER_CTX_free(d); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

// Turns the pushed parameters into a key. The builder stays the caller's, and the numbers pushed
// into it must still be alive here, because OpenSSL reads them only when OSSL_PARAM_BLD_to_param
// runs. `selection` says whether a public key or a key pair is expected.
Result<Pkey> FromData(const char* type, int selection, OSSL_PARAM_BLD* bld) {
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1) {
    return Failf("{} key: {}", type, OpensslReason());
  }
  return Own(pkey);
}

// Validates an EC key after import. The public check rejects a point that is off the curve; with
// `pair` set, the second check also requires that the private number produces that point.
Status CheckKey(const Pkey& pkey, bool pair) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!ctx) return Failf("check key: {}", OpensslReason());
  if (EVP_PKEY_public_check(ctx.get()) != 1) {
    // The fixed message replaces OpenSSL's own reason, so the queue is emptied here; otherwise a
    // later OpensslReason could report this stale entry.
    ERR_clear_error();
    return Fail("public key is not valid for its curve");
  }
  if (pair && EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match its public key");
  }
  return {};
}

Status CheckRsaBits(const BIGNUM* n) {
  // Counts from the highest set bit, so zero bytes in front of the modulus cannot lift a short key
  // over the minimum.
  const int bits = BN_num_bits(n);
  if (bits < kMinRsaBits || bits > kMaxRsaBits) {
    return Failf("RSA modulus of {} bits is outside {} to {}", bits, kMinRsaBits, kMaxRsaBits);
  }
  return {};
}

// Picks the hash, and thereby decides which RSA signature names are accepted: "ssh-rsa" reaches
// the error at the end. For the other keys the algorithm name is not looked at, since the key
// alone fixes the hash. A null digest is a success for Ed25519, which hashes internally, so
// callers must test the Result and not the pointer.
Result<const EVP_MD*> Digest(KeyAlgo algo, std::string_view algorithm) {
  switch (algo) {
    case KeyAlgo::kEd25519: return nullptr;
    case KeyAlgo::kEcdsaP256: return EVP_sha256();
    case KeyAlgo::kEcdsaP384: return EVP_sha384();
    case KeyAlgo::kEcdsaP521: return EVP_sha512();
    case KeyAlgo::kRsa:
      if (algorithm == "rsa-sha2-256") return EVP_sha256();
      if (algorithm == "rsa-sha2-512") return EVP_sha512();
      break;
  }
  return Failf("signature algorithm {} is not accepted", QuoteType(algorithm));
}

}  // namespace

// Reports the newest error and empties the whole queue, so it works once per failure: a second
// call straight after would answer "unknown OpenSSL failure". Call it before any other OpenSSL
// call that might add to the queue.
std::string OpensslReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL failure";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : fmt::format("OpenSSL error {:#x}", e);
}

Result<Pkey> Ed25519PublicKey(std::string_view pk) {
  if (pk.size() != kEd25519Size) return Failf("Ed25519 key of {} bytes", pk.size());
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(pk), pk.size());
  if (p == nullptr) return Failf("Ed25519 key: {}", OpensslReason());
  return Own(p);
}

Result<Pkey> EcdsaPublicKey(const AlgoInfo& info, std::string_view q) {
  // An uncompressed point is the byte 04, then X, then Y, each as wide as the field: 1 + 2 * 32 =
  // 65 bytes for a 32-byte field. The size is tested first so that q[0] is not read from an empty
  // view.
  if (q.size() != 1 + 2 * info.field_bytes || q[0] != '\x04') {
    return Fail("ECDSA point is not an uncompressed point of its curve");
  }
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, info.group.data(),
                                      info.group.size()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) !=
          1) {
    return Failf("ECDSA key: {}", OpensslReason());
  }
  auto pkey = FromData("EC", EVP_PKEY_PUBLIC_KEY, bld.get());
  if (!pkey) {
    // A point refused during import gets the same message as one refused by CheckKey, so callers
    // see one error for a bad point.
    ERR_clear_error();
    return Fail("public key is not valid for its curve");
  }
  if (auto st = CheckKey(*pkey, false); !st) return Fail(st.error());
  return pkey;
}

// Takes e before n, the order of the SSH public key blob, whereas RsaPrivateKey takes n first. All
// are string views, so the compiler will not notice a swap.
Result<Pkey> RsaPublicKey(std::string_view e, std::string_view n) {
  Bn bn_n = ToBn(n), bn_e = ToBn(e);
  if (!bn_n || !bn_e) return Failf("RSA key: {}", OpensslReason());
  if (auto st = CheckRsaBits(bn_n.get()); !st) return Fail(st.error());
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return Failf("RSA key: {}", OpensslReason());
  }
  return FromData("RSA", EVP_PKEY_PUBLIC_KEY, bld.get());
}

// The input is the 32-byte seed alone; OpenSSL derives the public key from it.
Result<Pkey> Ed25519PrivateKey(std::string_view seed) {
  if (seed.size() != kEd25519Size) return Failf("Ed25519 private key of {} bytes", seed.size());
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size());
  if (p == nullptr) return Failf("Ed25519 private key: {}", OpensslReason());
  return Own(p);
}

// Both halves come from the caller, so beyond the shape of the point the function must show that
// they belong together. That is the work of CheckKey with `pair` set, at the end.
Result<Pkey> EcdsaPrivateKey(const AlgoInfo& info, std::string_view q, std::string_view d) {
  if (q.size() != 1 + 2 * info.field_bytes || q[0] != '\x04') {
    return Fail("ECDSA point is not an uncompressed point of its curve");
  }
  Bn bn_d = ToBn(d);
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bn_d || !bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, info.group.data(),
                                      info.group.size()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bn_d.get()) != 1) {
    return Failf("ECDSA key: {}", OpensslReason());
  }
  auto pkey = FromData("EC", EVP_PKEY_KEYPAIR, bld.get());
  if (!pkey) {
    ERR_clear_error();
    return Fail("ECDSA private key is not valid for its curve");
  }
  if (auto st = CheckKey(*pkey, true); !st) return Fail(st.error());
  return pkey;
}

// The parameters follow the order of the RSA fields in an OpenSSH private key: n, e, d, iqmp, p,
// q.
Result<Pkey> RsaPrivateKey(std::string_view n, std::string_view e, std::string_view d,
                           std::string_view iqmp, std::string_view p, std::string_view q) {
  Bn bn_n = ToBn(n), bn_e = ToBn(e), bn_d = ToBn(d), bn_iqmp = ToBn(iqmp), bn_p = ToBn(p),
     bn_q = ToBn(q), dmp1(BN_new()), dmq1(BN_new()), tmp(BN_new());
  BN_CTX* bctx = BN_CTX_new();
  // The BN_CTX is a raw pointer, so every way out must call this until the arithmetic is finished.
  // BN_CTX_free accepts null, which covers a failed allocation.
  auto done = [&] { BN_CTX_free(bctx); };
  if (!bn_n || !bn_e || !bn_d || !bn_iqmp || !bn_p || !bn_q || !dmp1 || !dmq1 || !tmp || !bctx) {
    done();
    return Failf("RSA key: {}", OpensslReason());
  }
  if (auto st = CheckRsaBits(bn_n.get()); !st) {
    done();
    return Fail(st.error());
  }
  // The factors must make the modulus; the CRT exponents are derived rather than trusted.
  if (BN_is_zero(bn_p.get()) || BN_is_one(bn_p.get()) || BN_is_zero(bn_q.get()) ||
      BN_is_one(bn_q.get()) || BN_mul(tmp.get(), bn_p.get(), bn_q.get(), bctx) != 1 ||
      BN_cmp(tmp.get(), bn_n.get()) != 0) {
    // Zero and one are refused separately because the product alone is not enough: 1 * n equals n,
    // and p - 1 would then be a modulus of zero in the step below.
    done();
    ERR_clear_error();
    return Fail("RSA private key does not match its public key");
  }
  // Computes d mod (p - 1) and d mod (q - 1). `tmp` holds first p - 1 and then q - 1, so the order
  // of the four steps matters. With p = 11, q = 3 and d = 7 the results are 7 mod 10 = 7 and 7 mod
  // 2 = 1.
  bool ok = BN_sub(tmp.get(), bn_p.get(), BN_value_one()) == 1 &&
            BN_mod(dmp1.get(), bn_d.get(), tmp.get(), bctx) == 1 &&
            BN_sub(tmp.get(), bn_q.get(), BN_value_one()) == 1 &&
            BN_mod(dmq1.get(), bn_d.get(), tmp.get(), bctx) == 1;
  done();
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // Starting from the earlier `ok` lets a failure in the arithmetic or in the builder leave
  // through the same error return, and the short circuit keeps a null builder from being used.
  ok = ok && bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) == 1 &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) == 1 &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get()) == 1 &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bn_p.get()) == 1 &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bn_q.get()) == 1 &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) == 1 &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) == 1 &&
       OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bn_iqmp.get()) == 1;
  if (!ok) return Failf("RSA key: {}", OpensslReason());
  return FromData("RSA", EVP_PKEY_KEYPAIR, bld.get());
}

Result<Pkey> NewEd25519Key() {
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (p == nullptr) return Failf("Ed25519 key generation: {}", OpensslReason());
  return Own(p);
}

Result<std::string> Ed25519Seed(EVP_PKEY* pkey) {
  std::string seed(kEd25519Size, '\0');
  // The length goes in as the capacity and comes out as the number of bytes written, hence the
  // comparison with the expected size afterwards.
  size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(seed.data()), &len) !=
          1 ||
      len != kEd25519Size) {
    return Failf("Ed25519 private key: {}", OpensslReason());
  }
  return seed;
}

// Produces the SSH public key blob for a key held by OpenSSL, choosing the encoding by key type.
// Only public values are read, so a private key may be passed. EC curves other than the three in
// the table, and other key types, are errors.
Result<std::string> PublicBlobOf(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "ED25519")) {
    std::array<unsigned char, kEd25519Size> pk{};
    size_t len = pk.size();
    if (EVP_PKEY_get_raw_public_key(pkey, pk.data(), &len) != 1 || len != pk.size()) {
      return Failf("Ed25519 key: {}", OpensslReason());
    }
    return Ed25519Blob(std::string_view(reinterpret_cast<const char*>(pk.data()), len));
  }
  if (EVP_PKEY_is_a(pkey, "EC")) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &len) != 1) {
      ERR_clear_error();
      return Fail("EC private key without a named curve is not supported");
    }
    // Each curve is listed under its OpenSSL name and its NIST name, since the group name may be
    // reported as either.
    static constexpr std::pair<std::string_view, KeyAlgo> kCurves[] = {
        {"prime256v1", KeyAlgo::kEcdsaP256}, {"P-256", KeyAlgo::kEcdsaP256},
        {"secp384r1", KeyAlgo::kEcdsaP384},  {"P-384", KeyAlgo::kEcdsaP384},
        {"secp521r1", KeyAlgo::kEcdsaP521},  {"P-521", KeyAlgo::kEcdsaP521},
    };
    const AlgoInfo* info = nullptr;
    for (const auto& [name, algo] : kCurves) {
      if (name == std::string_view(group, len)) info = &Info(algo);
    }
    if (info == nullptr) return Fail("EC private key on an unsupported curve");
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
      // The first call may have allocated x before the second failed, and no owner has taken it
      // yet. BN_free accepts null, so this also covers a failure of the first call.
      BN_free(x);
      return Failf("EC key: {}", OpensslReason());
    }
    Bn bx(x), by(y);
    std::string q(1 + 2 * info->field_bytes, '\0');
    q[0] = '\x04';
    auto* out = reinterpret_cast<unsigned char*>(q.data());
    const int fb = static_cast<int>(info->field_bytes);
    // Each coordinate is padded to the full field width. Without that, an X with a leading zero
    // byte would come out short and Y would start in the wrong place. With a 32-byte field, X
    // fills bytes 1 to 32 and Y bytes 33 to 64.
    if (BN_bn2binpad(bx.get(), out + 1, fb) != fb || BN_bn2binpad(by.get(), out + 1 + fb, fb) != fb) {
      return Failf("EC key: {}", OpensslReason());
    }
    return EcdsaBlob(*info, q);
  }
  if (EVP_PKEY_is_a(pkey, "RSA")) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
      BN_free(n);
      return Failf("RSA key: {}", OpensslReason());
    }
    Bn bn(n), be(e);
    // Applies the same size limits to keys that came from the DER decoder, which did not pass
    // through RsaPublicKey or RsaPrivateKey.
    if (auto st = CheckRsaBits(bn.get()); !st) return Fail(st.error());
    return RsaBlob(BnBytes(be.get()), BnBytes(bn.get()));
  }
  const char* name = EVP_PKEY_get0_type_name(pkey);
  return Failf("private key type {} is not supported", QuoteType(name ? name : "?"));
}

Result<Pkey> DecodeDerPrivateKey(std::string_view der, const char* structure,
                                 const char* key_type) {
  EVP_PKEY* pkey = nullptr;
  Owned<OSSL_DECODER_CTX> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", structure, key_type, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return Failf("decode private key: {}", OpensslReason());
  // The decoder moves `p` forward and lowers `len` by what it consumed, so whatever remains in
  // `len` afterwards is data behind the key.
  const unsigned char* p = U(der);
  size_t len = der.size();
  if (OSSL_DECODER_from_data(dctx.get(), &p, &len) != 1 || pkey == nullptr) {
    ERR_clear_error();
    EVP_PKEY_free(pkey);
    return Fail("private key does not decode");
  }
  // Ownership is taken before the test for trailing bytes, so that the key is freed when that test
  // refuses it.
  Pkey out = Own(pkey);
  if (len != 0) return Fail("private key: trailing bytes");
  return out;
}

// Returns the bare signature in SSH form, without the algorithm name around it. Ed25519 and RSA
// signatures are used as OpenSSL gives them; an ECDSA signature is taken apart and encoded again.
Result<std::string> RawSign(EVP_PKEY* pkey, KeyAlgo algo, std::string_view algorithm,
                            std::string_view data) {
  auto md = Digest(algo, algorithm);
  if (!md) return Fail(md.error());
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The first EVP_DigestSign has no output buffer and only asks for the largest possible size. No
  // padding is set, so RSA uses OpenSSL's default, PKCS#1 v1.5, which the rsa-sha2 algorithms
  // require.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, *md, nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, U(data), data.size()) != 1) {
    return Failf("sign: {}", OpensslReason());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(data),
                     data.size()) != 1) {
    return Failf("sign: {}", OpensslReason());
  }
  // A DER signature from ECDSA can be shorter than the size announced, so the unused tail is cut
  // before it is parsed.
  sig.resize(len);
  if (algo == KeyAlgo::kEd25519 || algo == KeyAlgo::kRsa) return sig;
  // ECDSA: OpenSSL gives DER, SSH carries mpint r and mpint s.
  const unsigned char* p = U(sig);
  Owned<ECDSA_SIG> es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!es) return Failf("sign: {}", OpensslReason());
  WireWriter w;
  // r and s still belong to `es`, so they are only read here and must not be given to a Bn, which
  // would free them twice.
  w.Mpint(BnBytes(ECDSA_SIG_get0_r(es.get())));
  w.Mpint(BnBytes(ECDSA_SIG_get0_s(es.get())));
  return w.Take();
}

// Brings the SSH signature into the form OpenSSL expects, in `buf`, and then verifies all key
// kinds through one call. The digest is chosen first, so an RSA algorithm that is not accepted
// fails before its signature is examined.
Status RawVerify(EVP_PKEY* pkey, KeyAlgo algo, std::string_view algorithm, std::string_view data,
                 std::string_view sig) {
  auto md = Digest(algo, algorithm);
  if (!md) return Fail(md.error());
  std::string buf;
  switch (algo) {
    case KeyAlgo::kEd25519:
      // An Ed25519 signature is two halves of 32 bytes, 64 in all.
      if (sig.size() != 64) return Fail("Ed25519 signature of the wrong length");
      buf = sig;
      break;
    case KeyAlgo::kEcdsaP256:
    case KeyAlgo::kEcdsaP384:
    case KeyAlgo::kEcdsaP521: {
      WireReader r(sig);
      auto sr = r.Mpint("ECDSA signature r");
      if (!sr) return Fail(sr.error());
      auto ss = r.Mpint("ECDSA signature s");
      if (!ss) return Fail(ss.error());
      // Bytes left after s would otherwise be ignored, and two different encodings would count as
      // the same signature.
      if (auto st = r.End("ECDSA signature"); !st) return st;
      Owned<ECDSA_SIG> es(ECDSA_SIG_new());
      Bn br = ToBn(*sr), bs = ToBn(*ss);
      // ECDSA_SIG_set0 takes over both numbers only when it succeeds. Until then the Bn owners
      // keep them, so the error return frees them, and the releases must come after this test.
      if (!es || !br || !bs || ECDSA_SIG_set0(es.get(), br.get(), bs.get()) != 1) {
        return Failf("verify: {}", OpensslReason());
      }
      (void)br.release();  // owned by es now
      (void)bs.release();
      // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is copied
      // and then released with OPENSSL_free.
      unsigned char* der = nullptr;
      const int n = i2d_ECDSA_SIG(es.get(), &der);
      if (n <= 0) return Failf("verify: {}", OpensslReason());
      buf.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
      break;
    }
    case KeyAlgo::kRsa: {
      // A signature shorter than the modulus is left-padded, as OpenSSH accepts it.
      const size_t mod = static_cast<size_t>(EVP_PKEY_get_size(pkey));
      if (sig.size() > mod) return Fail("RSA signature longer than the modulus");
      // For a 2048-bit key the size is 256, so a signature of 255 bytes gets one zero byte in
      // front. The length test above keeps this subtraction from wrapping around.
      buf.assign(mod - sig.size(), '\0');
      buf.append(sig);
      break;
    }
  }
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, *md, nullptr, pkey) != 1) {
    return Failf("verify: {}", OpensslReason());
  }
  // Only 1 means a valid signature; a mismatch gives 0 and other errors may be negative, so the
  // test must not be loosened to "not zero". The signature comes before the data in the arguments.
  if (EVP_DigestVerify(ctx.get(), U(buf), buf.size(), U(data), data.size()) != 1) {
    ERR_clear_error();
    return Fail("signature does not verify");
  }
  return {};
}

}  // namespace tarno::sshkey
