// Sealed values: small secrets kept in files as "v1:" followed by the standard Base64 of
// a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag, under the server's
// key-encryption key. A copy of the file alone does not reveal the secret.
//
// The package holds no state and no key: callers pass the 32-byte key on every call.
// Every function is safe to call from any number of threads at once. Nothing is logged.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::server::seal {

// Length in bytes of the key-encryption key.
inline constexpr size_t KEKSize = 32;

// "v1:" + Base64(nonce || ciphertext || tag). A fresh nonce each call, so sealing the same
// text twice gives two different texts. Fails only on a bad key or a failing random source
// ("seal: nonce: <cause>").
base::Result<std::string> Seal(std::string_view kek, std::string_view plaintext);

// The inverse of Seal. Checks, in order: the "v1:" prefix, the Base64 body (carriage
// returns and line feeds are skipped), the key, the length, then authenticity.
base::Result<std::string> Open(std::string_view kek, std::string_view sealed);

// True exactly when `text` begins with "v1:".
bool IsSealed(std::string_view text);

namespace detail {
// Fills its argument with random bytes or fails; Seal uses the system's cryptographic
// source. Exposed so that tests can make the source fail.
using RandomFill = std::function<base::Status(std::span<unsigned char>)>;
base::Result<std::string> SealWith(std::string_view kek, std::string_view plaintext,
                                   const RandomFill& fill);
}  // namespace detail

}  // namespace tarno::server::seal
