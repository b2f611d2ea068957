// Browser security headers that every response of the server carries.
//
// SecurityHeaders gives the server's response decorator (Server::Options::decorate): it
// sets, replacing earlier values and in this order, Content-Security-Policy,
// X-Content-Type-Options "nosniff", X-Frame-Options "DENY", Referrer-Policy
// "strict-origin-when-cross-origin" and, when the request came over TLS or its
// X-Forwarded-Proto is "https" in any case, Strict-Transport-Security "max-age=63072000".
// The server runs it before each handler (which may still change any of them) and on the
// answers it writes itself (400, 404, 405, 413, 431, 500...), so no response lacks them.
//
// Thread-safety: the policy text is computed once; the decorator is safe from any thread.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "internal/server/httpserver/header.h"
#include "internal/server/httpserver/request.h"

namespace tarno::server::httpserver {

// The Content-Security-Policy text: ten directives joined by "; ", the script sources
// being 'self' followed by each of `inline_script_hashes` ("sha256-<base64>", in the given
// order) in single quotes.
std::string ContentSecurityPolicy(std::span<const std::string> inline_script_hashes);

using Decorator = std::function<void(const Request&, Header&)>;

// The decorator that sets the headers above with `csp` as the policy.
Decorator SecurityHeaders(std::string csp);

}  // namespace tarno::server::httpserver
