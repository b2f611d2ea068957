#include "internal/agent/permanent/permanent.h"

namespace tarno::agent::permanent {

base::Error Marked(const base::Error& err) {
  return base::Error::WithPayload(err.Text(), Mark{}, err);
}

bool IsPermanent(const base::Error& err) {
  const Mark* m = err.As<Mark>();
  return m != nullptr && m->permanent;
}

}  // namespace tarno::agent::permanent
