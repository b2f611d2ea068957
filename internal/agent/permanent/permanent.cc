#include "internal/agent/permanent/permanent.h"

namespace tarno::agent::permanent::detail {

base::Error Marked(std::string text, const base::Error* cause) {
  if (cause == nullptr) return base::Error::WithPayload(std::move(text), Mark{});
  return base::Error::WithPayload(std::move(text), Mark{}, *cause);
}

}  // namespace tarno::agent::permanent::detail
