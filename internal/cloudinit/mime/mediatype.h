// Media types with parameters, as a Content-Type value carries them:
// `multipart/mixed; boundary="frontier"; charset=utf-8`.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::cloudinit::mime {

struct MediaType {
  std::string type;                           // "type/subtype" (or a lone token), lower case
  std::map<std::string, std::string> params;  // lower-case name → value, quotes removed
};

// Parses `value`: a token, optionally "/" and a second token, then parameters
// `; name=value` whose value is a token or a double-quoted string (a backslash takes the
// next character literally). A trailing semicolon is allowed. Errors: a malformed type,
// a malformed parameter, a parameter given twice.
base::Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace tarno::cloudinit::mime
