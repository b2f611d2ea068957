#include "internal/base/futex_policy.h"

#include <sys/prctl.h>

namespace tarno::base {

namespace {
// From the kernel's prctl interface (6.16 and later); Debian 12's headers predate it.
constexpr int kPrFutexHash = 78;
constexpr unsigned long kPrFutexHashSetSlots = 1;
}  // namespace

void UseSystemFutexHash() {
  // Zero slots: no private hash, the system-wide one.
  (void)prctl(kPrFutexHash, kPrFutexHashSetSlots, 0UL, 0UL, 0UL);
}

}  // namespace tarno::base
