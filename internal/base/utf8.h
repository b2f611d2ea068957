// UTF-8 checks and repair: what JSON writing, the link's messages and host facts need
// before text leaves the process.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarno::base {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the usual Unicode practice, and what JsonDump does too).
std::string ToValidUtf8(std::string_view text);

}  // namespace tarno::base
