/*
 * Serves a tree as a single-page application: the cleaned path only decides whether a file is
 * meant, and other paths get the index page, or a 503 without one.
 */
#include "internal/server/web/spa.h"

#include "internal/server/web/fileserver.h"
#include "internal/server/web/scan.h"

namespace tarno::server::web {

namespace {

constexpr std::string_view kIndexPage = "index.html";

// Resolves ".", ".." and repeated slashes of an absolute path, never above the root; the
// result has no trailing slash (the root is "/").
std::string CleanSlashPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // With a trailing slash, pos reaches size() and yields one last empty segment, which is dropped.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      // At the root there is nothing to remove, so "/a/../../b" becomes "/b".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

httpserver::Handler SPAHandler(const Tree& tree) {
  return [&tree, files = FileServer(tree)](httpserver::ResponseWriter& w,
                                           const httpserver::Request& r) {
    std::string name = CleanSlashPath("/" + r.Path()).substr(1);
    if (name.empty() || !FileExists(tree, name)) {
      if (FileExists(tree, kIndexPage)) {
        files.Serve(w, r, "/");
      } else {
        httpserver::WriteError(w, 503, kNotBuilt);
      }
      return;
    }
    // Passes on the request's own path, not the cleaned name, so the file server can still
    // redirect "/index.html" to "/".
    files(w, r);
  };
}

std::vector<std::string> ScanInlineScripts(const Tree& tree, std::string_view name) {
  const File* f = tree.Find(name);
  if (!f) return {};
  return ScanInlineScripts(f->data);
}

}  // namespace tarno::server::web
