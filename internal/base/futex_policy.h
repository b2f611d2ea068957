// The process's futex hash policy, set once at start-up.
//
// Every blocked pthread mutex or condition variable waits on a futex, and a wake-up walks
// the hash bucket its address falls in. Recent Linux kernels give each process a private
// hash sized by its threads but capped by the number of CPUs (16 to 32 buckets on an 8-CPU
// machine), so a server with thousands of blocked session threads puts hundreds of waiters
// in every bucket and each wake-up walks them all: at 2,000 agents most of the server's
// idle CPU was spent in the kernel's futex_wake. The system-wide hash (256 buckets per
// CPU, what older kernels always use) keeps the buckets short.
//
// Thread-safety: call once from main, before any other thread starts.
#pragma once

namespace tarno::base {

// Moves the process onto the system-wide futex hash. A kernel without private hashes uses
// that one already and refuses the request, which is then ignored.
void UseSystemFutexHash();

}  // namespace tarno::base
