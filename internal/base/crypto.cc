/*
 * Wraps OpenSSL's digest, HMAC, comparison and random calls behind std::string values. Calls that
 * can report failure are checked, along with the digest length, and lead to Die, which does not
 * return, so a result reaches the caller only after its checks pass. Sha256Stream holds one
 * OpenSSL context from construction through the Update calls to Hex.
 */
#include "internal/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "internal/base/encoding.h"

namespace tarno::base {
namespace {

[[noreturn]] void Die(const char* what) {
  // Takes the oldest error from OpenSSL's queue. The queue can be empty, for instance after a
  // length mismatch, and then "unknown" is printed.
  const unsigned long code = ERR_get_error();
  char reason[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  std::fprintf(stderr, "fatal: %s failed: %s\n", what, reason);
  std::fflush(stderr);
  std::abort();
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    Die("SHA-256 init");
  }
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) Die("SHA-256 update");
}

std::string Sha256Stream::Hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out, &n) != 1 || n != kSha256Size) Die("SHA-256 final");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1 ||
      len != kSha256Size) {
    Die("SHA-256");
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view message) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // HMAC takes the key length as an int, so the size is checked before the cast could change it.
  if (key.size() > INT_MAX ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(message), message.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != kSha256Size) {
    Die("HMAC-SHA256");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, so it is settled before the data is used.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  while (n > 0) {
    // RAND_bytes takes an int count, so larger requests go in pieces: INT_MAX + 10 bytes need one
    // call for INT_MAX and one for 10. For n = 0 the loop is skipped.
    const int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) Die("random source");
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return out;
}

}  // namespace tarno::base
