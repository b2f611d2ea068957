#include "internal/base/malloc_policy.h"

#include <malloc.h>

namespace tarno::base {

// Blocks up to this size come from the heap rather than from mmap of their own: above
// the largest frame (4 MiB) and the buffers made for it, so none of them is unmapped on
// free. Setting it also stops glibc from moving both thresholds by itself.
constexpr int kMmapThreshold = 16 << 20;
// A heap keeps up to this much free memory at its top instead of trimming it: room for a
// frame's buffers freed together. Each malloc arena may keep this much, but only an arena
// whose threads once held that much; the many threads of the server that move small
// messages never come near it.
constexpr int kTrimThreshold = 16 << 20;

// Measured with 4 MiB frames over QUIC on loopback: a frame took 8 to 10 times longer with
// glibc's own thresholds than with these, and far larger ones (32 MiB mmap, 256 MiB trim)
// gained under 5 %. A server with thousands of agent threads kept its resident memory
// within a few percent, and an idle one did not change.
void SetMallocPolicy() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace tarno::base
