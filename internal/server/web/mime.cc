/*
 * Takes the extension from the last part of a name and looks it up in a fixed table, falling back
 * to a generic binary type.
 */
#include "internal/server/web/mime.h"

#include <array>
#include <utility>

#include "internal/server/httpserver/header.h"

namespace tarno::server::web {

namespace {

// The size is written out, so a new entry needs it raised; too many entries do not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
}};

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  // Drops the directories first, so a dot in a directory name is not taken for an extension.
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The last dot counts: "start.BDDbHo7E.js" gives ".js", while ".gitkeep" is all extension and
  // finds no entry.
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = base.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (httpserver::EqualFold(e, ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace tarno::server::web
