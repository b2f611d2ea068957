// Errors as values.
//
// An Error is an immutable, cheaply copyable value: its text, an optional cause it wraps,
// an identity that callers test through any amount of wrapping, and an optional typed
// payload. Result<T> is std::expected<T, Error> that must not be dropped; Status is
// Result<void>.
//
//   inline const Error ErrNotFound = Error::Sentinel("not found");
//   return Error::Wrap("open store", err);          // "open store: <err>"
//   if (Is(res.error(), ErrNotFound)) ...            // true through any wrapping
//   if (auto* c = res.error().As<Conflict>()) ...    // typed payload anywhere in the chain
//
// Thread-safety: Error values are immutable and safe to share between threads.
#pragma once

#include <any>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarno::base {

class Error {
 public:
  // A plain error with the given text and its own identity.
  explicit Error(std::string text);

  // A distinct error value for a condition that callers test with Is(). Declare sentinels
  // once, as `inline const Error ErrX = Error::Sentinel("...")`.
  static Error Sentinel(std::string text) { return Error(std::move(text)); }

  // "<doing>: <cause>"; the result is Is() its cause and everything the cause is.
  static Error Wrap(std::string_view doing, const Error& cause);

  // An error whose whole text is `text` but that still Is() its cause; for message formats
  // in which the cause's text is not simply the tail.
  static Error WithCause(std::string text, const Error& cause);

  // An error carrying a typed payload that callers retrieve with As<T>().
  template <typename T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_->payload = std::move(payload);
    return e;
  }

  // As WithPayload, and the result Is() `cause` too: a typed error that callers match
  // either by kind (As<T>) or by the identity of a named value.
  template <typename T>
  static Error WithPayload(std::string text, T payload, const Error& cause) {
    Error e = WithPayload(std::move(text), std::move(payload));
    e.node_->cause = cause.node_;
    return e;
  }

  // Same identity as this error but a different text and no new cause. Used where a layer
  // must rephrase a sentinel without breaking Is().
  Error Rephrased(std::string text) const;

  const std::string& Text() const { return node_->text; }
  const char* c_str() const { return node_->text.c_str(); }

  // The wrapped cause, if any.
  std::optional<Error> Cause() const;

  // True when this error or any cause in its chain has the identity of `target`.
  bool Is(const Error& target) const;

  // The first payload of type T found along the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    const void* identity = nullptr;  // the Node that first carried this identity
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A value or the error that took its place. [[nodiscard]]: a dropped result is a dropped
// error, so the compiler refuses to let one go unread; write `(void)` only where losing the
// error is the decision, and say why beside it.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // What std::expected's own operations (and_then, or_else) give back.
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}
// Wraps a cause: Failw(err, "open {}", path) gives "open <path>: <err>".
template <typename... Args>
std::unexpected<Error> Failw(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause));
}

// Text of an optional error as messages print it: "<nil>" when absent.
std::string ErrText(const Error* e);

// errno as an error: "<doing>: <strerror>".
Error ErrnoError(std::string_view doing, int err);

// The error an exception that escaped a task becomes: "unexpected exception: <what>", or
// "unexpected exception: of an unknown type" for one that is no std::exception.
Error ExceptionError(std::exception_ptr e);

}  // namespace tarno::base

template <>
struct fmt::formatter<tarno::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tarno::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
