/*
 * Turns a caught exception into an error by rethrowing it, which lets the catch clauses sort it by
 * type; the pointer must not be null.
 */
#include "internal/singleflight/singleflight.h"

#include <fmt/format.h>

namespace tarno::singleflight::detail {

base::Error ExceptionError(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return base::Error(fmt::format("unexpected exception: {}", ex.what()));
  } catch (...) {
    return base::Error("unexpected exception: of an unknown type");
  }
}

}  // namespace tarno::singleflight::detail
