/*
 * Turns a small secret into a line of printable text and back with OpenSSL's AES-256-GCM. Sealing
 * checks the key, fills a nonce, lets Encrypt append ciphertext and tag, then encodes the whole;
 * Open strips line breaks, decodes, checks the key and lets Decrypt verify. aead has to come
 * before either cipher helper, because they do not check the key length themselves. The helpers
 * report only success or failure, and their callers choose the message.
 */
#include "internal/server/seal/seal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace tarno::server::seal {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

constexpr std::string_view kPrefix = "v1:";
// This size and the tag size are part of the stored format: changing either makes values sealed
// earlier impossible to open.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// One message serves both causes because a GCM tag mismatch cannot tell a wrong key from changed
// data.
constexpr std::string_view kAuthFailed =
    "open: sealed value failed authentication — key_encryption_key is not the key this was "
    "sealed with, or the stored value was altered";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// What the cipher is made of: the checked key. Each call builds its own context from it,
// so nothing is shared between threads.
struct Aead {
  // A view, not a copy: the caller's key bytes must stay alive for as long as this is used.
  std::string_view key;
};

// Refuses a key of the wrong length, then checks that AES-256-GCM accepts it.
Result<Aead> aead(std::string_view kek) {
  // OpenSSL takes the key as a bare pointer and reads 32 bytes from it, so a shorter key has to be
  // stopped here.
  if (kek.size() != KEKSize) {
    return base::Failf("key encryption key must be {} bytes, got {}", KEKSize, kek.size());
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Picks the cipher without key or nonce, so the nonce length can be set before either is
  // supplied. This context is a trial and is dropped on return.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return Fail("cipher is unusable");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return Fail("cipher is unusable");
  }
  const auto* k = reinterpret_cast<const unsigned char*>(kek.data());
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, nullptr) != 1) {
    return Fail("key encryption key is unusable as an AES key");
  }
  return Aead{kek};
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The system's source does not fail in a working process (it aborts instead).
Status SystemRandom(std::span<unsigned char> out) {
  std::string bytes = base::RandomBytes(out.size());
  std::copy(bytes.begin(), bytes.end(), out.begin());
  // With this source the nonce step in SealWith cannot fail; only a different fill function
  // reaches that error.
  return {};
}

// Encrypts into nonce || ciphertext || tag; false when the library fails.
bool Encrypt(const Aead& a, std::string& blob, std::string_view plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // The caller must already have put the nonce in the first 12 bytes of blob.
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(a.key), nonce) != 1) {
    return false;
  }
  // Growing the string may move its buffer, so nonce is not used after this line and out is taken
  // from the new address. A 100-byte plaintext gives 12 + 100 + 16 = 128 bytes.
  blob.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(blob.data()) + kNonceSize;
  int n = 0;
  // Empty plaintext skips this step and still gets a tag, so its blob is 28 bytes.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out, &n, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  int fin = 0;
  // GCM adds no bytes here, but this call completes the tag and must come before the tag is read.
  if (EVP_EncryptFinal_ex(ctx.get(), out + n, &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                             out + plaintext.size()) == 1;
}

// Decrypts nonce || ciphertext || tag; nullopt-like false on any failure, authentication
// included.
bool Decrypt(const Aead& a, std::string_view blob, std::string& plain) {
  // Keeps the length subtraction below from wrapping. Exactly 28 bytes is allowed and means an
  // empty plaintext.
  if (blob.size() < kNonceSize + kTagSize) return false;
  std::string_view nonce = blob.substr(0, kNonceSize);
  std::string_view ct = blob.substr(kNonceSize, blob.size() - kNonceSize - kTagSize);
  // Copied because the control call below takes a non-const pointer.
  std::string tag(blob.substr(blob.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(a.key), U(nonce)) != 1) {
    return false;
  }
  plain.resize(ct.size());
  int n = 0;
  if (!ct.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, U(ct),
                        static_cast<int>(ct.size())) != 1) {
    return false;
  }
  // The expected tag must be in place before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return false;
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n,
                          &fin) != 1) {
    // Decryption has already written bytes that turned out not to be authentic; they are dropped.
    plain.clear();
    return false;
  }
  return true;
}

}  // namespace

bool IsSealed(std::string_view text) { return text.starts_with(kPrefix); }

namespace detail {

Result<std::string> SealWith(std::string_view kek, std::string_view plaintext,
                             const RandomFill& fill) {
  auto a = aead(kek);
  if (!a) return Fail(a.error());
  std::string blob(kNonceSize, '\0');
  // Must run before Encrypt, which reads the nonce from blob. Repeating a nonce under the same key
  // breaks GCM.
  if (auto st = fill(std::span(reinterpret_cast<unsigned char*>(blob.data()), kNonceSize)); !st) {
    return base::Failw(st.error(), "seal: nonce");
  }
  if (!Encrypt(*a, blob, plaintext)) return Fail("cipher is unusable");
  return std::string(kPrefix) + base::Base64Encode(blob, base::Base64Variant::kStandard);
}

}  // namespace detail

Result<std::string> Seal(std::string_view kek, std::string_view plaintext) {
  return detail::SealWith(kek, plaintext, SystemRandom);
}

Result<std::string> Open(std::string_view kek, std::string_view sealed) {
  if (!IsSealed(sealed)) return Fail("open: unrecognized sealed format");
  // Line breaks anywhere in the body are tolerated, so a file with a trailing newline opens.
  std::string body;
  // The prefix check guarantees at least 3 bytes, so this subtraction cannot wrap.
  body.reserve(sealed.size() - kPrefix.size());
  for (char c : sealed.substr(kPrefix.size())) {
    if (c != '\r' && c != '\n') body.push_back(c);
  }
  auto blob = base::Base64Decode(body, base::Base64Variant::kStandard);
  if (!blob) return Fail("open: sealed value is not valid base64");
  auto a = aead(kek);
  if (!a) return Fail(a.error());
  // Fewer than 12 bytes is reported as truncated; 12 to 27 bytes hold a nonce but no full tag, so
  // Decrypt refuses them and they get the authentication message.
  if (blob->size() < kNonceSize) return Fail("open: sealed value is truncated");
  std::string plain;
  if (!Decrypt(*a, *blob, plain)) return Fail(std::string(kAuthFailed));
  return plain;
}

}  // namespace tarno::server::seal
