#include "internal/version/version.h"

namespace tarno::version {

std::string_view Version() { return TARNO_VERSION_TEXT; }

}  // namespace tarno::version
