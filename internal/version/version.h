// The program's version text and the one order in which version texts compare.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace tarno::version {

// This build's version, fixed at build time; both programs carry the same text.
std::string_view Version();

}  // namespace tarno::version
