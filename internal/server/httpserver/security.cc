/*
 * Joins script hashes into one policy string, then wraps it in a callback that sets it and the
 * fixed headers on each response it is given.
 */
#include "internal/server/httpserver/security.h"

#include <memory>

namespace tarno::server::httpserver {

std::string ContentSecurityPolicy(std::span<const std::string> inline_script_hashes) {
  std::string script = "script-src 'self'";
  // One hash "sha256-abc" gives script-src 'self' 'sha256-abc'; with none, the browser refuses
  // inline scripts.
  for (const auto& h : inline_script_hashes) {
    script += " '";
    script += h;
    script += "'";
  }
  const std::string directives[] = {
      "default-src 'self'",
      script,
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data:",
      "font-src 'self'",
      "connect-src 'self'",
      "frame-ancestors 'none'",
      "base-uri 'self'",
      "form-action 'self'",
      "object-src 'none'",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

Decorator SecurityHeaders(std::string csp) {
  // Copies of the std::function share this one immutable string instead of duplicating it.
  auto policy = std::make_shared<const std::string>(std::move(csp));
  return [policy](const Request& r, Header& h) {
    h.Set("Content-Security-Policy", *policy);
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    // TLS may end at a proxy, so its forwarded scheme counts too; 63072000 seconds is 730 days.
    if (r.TLS() || EqualFold(r.Headers().Get("X-Forwarded-Proto"), "https")) {
      h.Set("Strict-Transport-Security", "max-age=63072000");
    }
  };
}

}  // namespace tarno::server::httpserver
