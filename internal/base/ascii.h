// ASCII-only text helpers for protocol tokens (header names, MIME fields, schemes), which
// compare without regard to case but must never fold non-ASCII bytes.
#pragma once

#include <string_view>

namespace tarno::base {

// Equal when the lengths match and every byte matches after folding A-Z to a-z; other
// bytes, including non-ASCII ones, compare exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace tarno::base
