// The process's memory allocator policy, set once at start-up.
//
// glibc's malloc hands large freed blocks back to the kernel: a block above the mmap
// threshold is unmapped when freed, and a heap whose free top grows past the trim
// threshold is shrunk. Both thresholds start low (128 KiB) and move with what the program
// frees. A link frame is up to 4 MiB and passes through buffers of that size on both ends
// (the encoding, the received body, the decoded field), made and freed frame after frame;
// given back each time, every page of them faults in again on the next frame, and on a
// virtual machine those faults cost more than moving the bytes.
//
// Thread-safety: call once from main, before any other thread starts.
#pragma once

namespace tarno::base {

// Fixes the allocator's thresholds so that blocks of a link frame's size stay in the
// process between frames (see malloc_policy.cc for the values and their cost).
void SetMallocPolicy();

}  // namespace tarno::base
