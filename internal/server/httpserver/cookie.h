// Cookies: reading a request's Cookie headers and writing Set-Cookie values.
//
// Reading follows what browsers send: "a=1; b=2", possibly over several Cookie headers;
// a value may be wrapped in double quotes, which are removed. Pairs whose name is not a
// token or whose value holds bytes a cookie value cannot hold are skipped.
//
// Thread-safety: pure functions; a Cookie is plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/server/httpserver/header.h"

namespace tarno::server::httpserver {

// The value of the first cookie called `name` in `h`'s Cookie headers; nullopt when there
// is none.
std::optional<std::string> CookieValue(const Header& h, std::string_view name);

struct Cookie {
  std::string name;
  std::string value;
  std::string path;              // "" leaves Path out
  std::optional<int64_t> max_age;  // seconds; 0 deletes the cookie; unset leaves it out
  bool http_only = false;
  bool secure = false;
  std::string same_site;  // "Lax", "Strict", "None"; "" leaves it out
};

// The Set-Cookie value: "name=value; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax"
// with the attributes that are set, in that order. REQUIRES: a token as name and a value
// of cookie-value bytes (ours are hex, base64url and the like).
std::string SetCookieValue(const Cookie& c);

}  // namespace tarno::server::httpserver
