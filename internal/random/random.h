// Random identifiers and secrets from the system's cryptographic random source.
//
// Row ids and stream tickets take Hex(16), secrets (session ids, enrollment tokens, the
// secret part of access tokens) take Hex(32), default VM name suffixes Hex(3).
// There is no error result: a random source that fails ends the process rather than
// yielding predictable output. Code that needs reproducible values injects its own source
// instead of calling this.
//
// Thread-safety: safe for concurrent use; holds no state.
#pragma once

#include <cstddef>
#include <string>

namespace tarno::random {

// `n` random bytes as 2n lowercase hexadecimal characters, high half of each byte first.
std::string Hex(size_t n);

}  // namespace tarno::random
