// The permanent mark on errors that retrying cannot cure.
//
// The reconcile engine retries a failed VM creation a few times. Some failures never go
// away by retrying (an image format the agent cannot read, a disk smaller than its base
// image, a volume that is not on this host, a tap name held by another kind of interface),
// so the code that detects one marks its error here and the engine stops at once. The mark
// adds no words to the text and survives any further wrapping by callers:
//
//   return base::Fail(permanent::Errorf("imagecache: {} is a {} image", url, format));
//   return base::Fail(permanent::Errorf("read image {}: {}", path, err));  // Is(result, err)
//   return base::Fail(permanent::Errorw(cause, "decode {}", url));   // "decode <url>: <cause>"
//   if (permanent::IsPermanent(err)) ...                             // through any wrapping
//
// Thread-safety: pure functions over immutable error values; safe from any thread.
#pragma once

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace tarno::agent::permanent {

// The payload that carries the mark. Only this package makes it; callers ask IsPermanent.
struct Mark {
  bool permanent = true;
};

// `err` with the mark: the same text, and Is() everything `err` is.
base::Error Marked(const base::Error& err);

namespace detail {
base::Error MarkedText(std::string text, const base::Error* cause);

template <typename T>
const base::Error* CauseOf(const T& arg) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, base::Error>) {
    return &arg;
  } else {
    return nullptr;
  }
}
}  // namespace detail

// A marked error with the formatted text. The first argument that is an Error prints its
// text and stays testable through the result, as a wrapped cause would.
template <typename... Args>
base::Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  const base::Error* cause = nullptr;
  ((cause = cause != nullptr ? cause : detail::CauseOf(args)), ...);
  return detail::MarkedText(fmt::format(f, std::forward<Args>(args)...), cause);
}

// A marked "<formatted>: <cause>" that Is() `cause` and everything `cause` is.
template <typename... Args>
base::Error Errorw(const base::Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Marked(base::Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause));
}

// Walks `err` and the chain it wraps and answers what the first mark found says; an error
// without a mark anywhere in its chain is not permanent.
bool IsPermanent(const base::Error& err);

}  // namespace tarno::agent::permanent
