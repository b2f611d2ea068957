/*
 * Splits Cookie header lines into pairs using views into the Header's strings, and copies only the
 * value it returns. A pair that fails a check is passed over, so a later one of the same name can
 * still match. Writing appends the attributes to one string and checks nothing.
 */
#include "internal/server/httpserver/cookie.h"

#include <fmt/format.h>

namespace tarno::server::httpserver {

namespace {

bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> CookieValue(const Header& h, std::string_view name) {
  for (std::string_view line : h.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      // Moves on before the checks below can continue, or a skipped pair would loop forever.
      // Without the npos case, npos + 1 wraps to 0 and yields the same line again.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = part.substr(0, eq);
      std::string_view value = part.substr(eq + 1);
      if (key.empty() || key != name) continue;
      if (!IsToken(key)) continue;
      // A lone quote is too short to be stripped and fails the byte check instead.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool ok = true;
      for (char c : value) ok = ok && IsCookieValueByte(static_cast<unsigned char>(c));
      if (!ok) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string SetCookieValue(const Cookie& c) {
  std::string out = c.name + "=" + c.value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (c.max_age) out += fmt::format("; Max-Age={}", *c.max_age);
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.same_site.empty()) out += "; SameSite=" + c.same_site;
  return out;
}

}  // namespace tarno::server::httpserver
