// Content types of the console's files, by file name extension.
//
// Text types carry "; charset=utf-8". ".js" is "text/javascript": with the
// "X-Content-Type-Options: nosniff" header every response carries, browsers refuse to run a
// module script served under any non-script type.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>

namespace tarno::server::web {

// The Content-Type for `name` (its extension compared without regard to case);
// "application/octet-stream" for an unknown extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace tarno::server::web
