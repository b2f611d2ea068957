// Test helper: waiting for a condition that nothing announces.
//
// Prefer waiting on an event (a Context, a latch, a line of output). WaitUntil is for what
// has no event of its own: a registry entry, a lock that the kernel drops after an exec, a
// listener that accepts a moment after its log line.
//
// Thread-safety: call from any thread; `pred` runs on the caller's thread.
#pragma once

#include <chrono>
#include <functional>

namespace tarno::base::testutil {

// Checks `pred` at once and then every `every` until it holds or `within` has passed;
// returns whether it held. `pred` is called once more at the deadline, so a condition met
// during the last pause still counts.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds within,
               std::chrono::milliseconds every = std::chrono::milliseconds(10));

}  // namespace tarno::base::testutil
