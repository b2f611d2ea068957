// URL parsing and host:port splitting.
//
// ParseURL reads an absolute or relative URL reference into its parts the way our
// configuration and join-blob checks need them: the scheme folded to lower case, the
// authority's host (with its port, percent-decoded), the path, the raw query and the
// fragment. A scheme followed by something other than "/" is an opaque URL
// ("mailto:x", "host:8080") and has no host. Errors never repeat the input text, so
// callers decide whether a URL may be shown.
//
// SplitHostPort splits "host:port", "[v6]:port" or ":port"; either part may be empty.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::base {

struct URL {
  std::string scheme;     // lower case; empty for a relative reference
  std::string opaque;     // text after "scheme:" when it does not start with "/"
  std::string userinfo;   // raw "user:password" before "@", if any
  bool has_userinfo = false;
  std::string host;       // host or host:port, percent-decoded; "" when there is no authority
  std::string path;       // percent-decoded path; "" for "https://h" and "/" for "https://h/"
  std::string raw_query;  // text after "?", undecoded
  std::string fragment;   // percent-decoded text after "#"
};

Result<URL> ParseURL(std::string_view raw);

struct HostPort {
  std::string host;  // without the square brackets of an IPv6 literal
  std::string port;
};

// Fails with "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address" or "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace tarno::base
