// The program's version text and the one order in which version texts compare.
//
// A version text is  [v] MAJOR.MINOR.PATCH [-pre.N] [-K-gHASH]  with decimal components that
// fit a signed 64-bit integer and a hexadecimal commit hash that is checked but never
// compared. Texts outside this grammar are unordered: Less is false whichever way round.
// Feature gates, snapshot floors and upgrade offers all compare through this one order.
//
// Pure functions without state; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarno::version {

// This build's version, fixed at build time; both programs carry the same text.
std::string_view Version();

// (MAJOR, MINOR, PATCH, R, N, K): R is 1 for a release and 0 for a pre-release, N the
// pre-release number (0 when absent), K the commit count after it (0 when absent).
using Key = std::array<int64_t, 6>;

// The sort key of `v`, or nullopt when `v` is not a version text.
std::optional<Key> Parse(std::string_view v);

// True exactly when both texts parse and the key of `a` sorts before the key of `b`.
// Equal keys (texts differing only in a leading "v", leading zeros or the hash) are not Less.
bool Less(std::string_view a, std::string_view b);

// True when `v` parses, i.e. takes part in the order at all.
bool Ordered(std::string_view v);

namespace detail {

// One or more ASCII digits whose value fits int64_t (leading zeros allowed).
std::optional<int64_t> Decimal(std::string_view s);

// "g" followed by one or more hexadecimal digits of either letter case.
bool IsGitAbbrev(std::string_view s);

}  // namespace detail
}  // namespace tarno::version
