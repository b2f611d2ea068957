// Text equality under Unicode simple case folding (ICU), as the sign-up allow lists
// compare e-mail addresses: "Alice@Example.ORG" equals "alice@example.org", and the
// Kelvin sign equals "k". A byte that is not valid UTF-8 stands for U+FFFD.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

namespace tarno::server::api {

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tarno::server::api
