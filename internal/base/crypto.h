// Hashes, MACs, constant-time comparison and the system's cryptographic random source.
//
// Thin wrappers over OpenSSL 3 that keep its headers out of callers. Binary values are
// std::string. These functions do not fail in a working process; where OpenSSL reports a
// failure anyway (out of memory, no entropy source) they print a line to standard error
// and abort, because a wrong digest or predictable random bytes must never be returned.
//
// Thread-safety: every function is safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarno::base {

inline constexpr size_t kSha256Size = 32;

// The raw 32-byte SHA-256 digest of `data`.
std::string Sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lowercase hex characters.
std::string Sha256Hex(std::string_view data);

// A SHA-256 digest fed piece by piece, for data too large to hold at once (downloads).
// One owner at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  // The digest of everything fed, as 64 lowercase hex characters; call once.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The raw 32-byte HMAC-SHA256 of `message` under `key` (any key length).
std::string HmacSha256(std::string_view key, std::string_view message);

// True when `a` and `b` hold the same bytes. The time taken depends only on the lengths,
// never on the contents: texts of different lengths are unequal without being read.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// `n` bytes from the system's cryptographic random source.
std::string RandomBytes(size_t n);

}  // namespace tarno::base
