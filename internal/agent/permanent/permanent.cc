/*
 * Attaches a Mark payload to an error, around an optional cause, and later finds it by payload
 * type, so the wording never decides whether an error is permanent.
 */
#include "internal/agent/permanent/permanent.h"

namespace tarno::agent::permanent {

base::Error Marked(const base::Error& err) {
  return base::Error::WithPayload(err.Text(), Mark{}, err);
}

namespace detail {
base::Error MarkedText(std::string text, const base::Error* cause) {
  if (cause == nullptr) return base::Error::WithPayload(std::move(text), Mark{});
  return base::Error::WithPayload(std::move(text), Mark{}, *cause);
}
}  // namespace detail

bool IsPermanent(const base::Error& err) {
  const Mark* m = err.As<Mark>();
  return m != nullptr && m->permanent;
}

}  // namespace tarno::agent::permanent
