#include "internal/random/random.h"

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace tarno::random {

// RandomBytes aborts the process when the system's source fails.
std::string Hex(size_t n) { return base::HexEncode(base::RandomBytes(n)); }

}  // namespace tarno::random
