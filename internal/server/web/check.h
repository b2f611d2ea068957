// The build's check of the built index page before it is embedded.
//
// It fails when the page holds a CR: browsers hash an inline script after turning CR LF and
// CR into LF while the server hashes raw bytes (scan.h), so the bootstrap would be blocked
// and the console stay blank. It fails too when the page holds other than exactly one inline
// script, counting tags in any letter case: the browser runs an upper-case one, which the
// policy would not admit.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace tarno::server::web {

base::Status CheckIndexPage(std::string_view page);

}  // namespace tarno::server::web
