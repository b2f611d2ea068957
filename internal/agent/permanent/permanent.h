// Errors that must not be retried.
//
// Some failures of a VM's creation cannot be cured by trying again: an image the agent
// cannot read, a disk smaller than its base image, a volume that is not on this host, a tap
// name held by another kind of interface, a named network the agent does not serve. The code
// that detects one makes its error with Errorf, which marks it permanent; the reconcile
// engine then stops retrying at once. The mark adds no words to the text and survives any
// wrapping by callers.
//
// The test for the mark: the first Mark payload along the error's chain (err.As<Mark>())
// and what its Permanent() answers; a chain without one is not permanent.
//
// Thread-safety: plain functions and immutable values; safe from any thread.
#pragma once

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace tarno::agent::permanent {

// What a marked error carries.
struct Mark {
  bool Permanent() const { return true; }
};

namespace detail {
base::Error Marked(std::string text, const base::Error* cause);

template <typename T>
const base::Error* CauseOf(const T& arg) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, base::Error>) {
    return &arg;
  } else {
    return nullptr;
  }
}
}  // namespace detail

// The formatted error, marked permanent. An argument that is an Error is formatted as its
// text and wrapped (the first such one), so identity tests see through the mark:
//   permanent::Errorf("read image {}: {}", path, err)   // Is(result, err)
template <typename... Args>
base::Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  const base::Error* cause = nullptr;
  ((cause = cause != nullptr ? cause : detail::CauseOf(args)), ...);
  return detail::Marked(fmt::format(f, std::forward<Args>(args)...), cause);
}

}  // namespace tarno::agent::permanent
