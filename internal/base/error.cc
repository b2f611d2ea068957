/*
 * Builds errors as chains of shared nodes, each pointing to its cause. Is() compares identities
 * along such a chain and never texts, so a wrapper matches whatever it wraps. Wrapping shares the
 * cause's node instead of copying it.
 */
#include "internal/base/error.h"

#include <cstring>

namespace tarno::base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) {
  node_->text = std::move(text);
  // The node's own address serves as its identity, so two errors with equal texts still differ.
  node_->identity = node_.get();
}

Error Error::Wrap(std::string_view doing, const Error& cause) {
  std::string text;
  text.reserve(doing.size() + 2 + cause.Text().size());
  text.append(doing).append(": ").append(cause.Text());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_->cause = cause.node_;
  return e;
}

Error Error::Rephrased(std::string text) const {
  // Copying the node keeps its identity, cause and payload; only the text is then replaced, in the
  // copy.
  auto n = std::make_shared<Node>(*node_);
  n->text = std::move(text);
  return Error(std::move(n));
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(std::const_pointer_cast<Node>(node_->cause));
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->identity == target.node_->identity) return true;
  }
  return false;
}

std::string ErrText(const Error* e) { return e ? e->Text() : std::string("<nil>"); }

Error ErrnoError(std::string_view doing, int err) {
  char buf[256];
  // This form of strerror_r returns the message, which need not be in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{}: {}", doing, msg));
}

Error ExceptionError(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return Error(fmt::format("unexpected exception: {}", ex.what()));
  } catch (...) {
    return Error("unexpected exception: of an unknown type");
  }
}

}  // namespace tarno::base
