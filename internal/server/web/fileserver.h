// A static file server over a Tree, in the manner of the usual one of HTTP libraries.
//
// For every method it serves the file the path names: Content-Type from the name's
// extension, "Accept-Ranges: bytes", one byte range (206, or 416 with
// "Content-Range: bytes */size"), and HEAD answered with the headers alone (the HTTP core
// counts the body towards Content-Length and sends none). The embedded files carry no
// modification time and no entity tag, so no Last-Modified is sent, a conditional range
// ("If-Range") always gets the whole file and "If-Match" other than "*" fails with 412.
// "/" serves "index.html"; a path ending in "/index.html" is redirected (301) to the same
// path without "index.html"; a file's path with a trailing "/" is redirected to the file.
// Anything else that is not a file is 404: directories are never listed.
//
// Thread-safety: safe from any number of handler threads; it only reads the tree.
#pragma once

#include <string_view>

#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/response.h"
#include "internal/server/web/tree.h"

namespace tarno::server::web {

class FileServer {
 public:
  // `tree` must outlive the server.
  explicit FileServer(const Tree& tree) : tree_(tree) {}

  // Serves `r` as if its path were `path` (a cleaned, decoded path beginning with "/").
  void Serve(httpserver::ResponseWriter& w, const httpserver::Request& r,
             std::string_view path) const;

  void operator()(httpserver::ResponseWriter& w, const httpserver::Request& r) const {
    Serve(w, r, r.Path());
  }

 private:
  void ServeFile(httpserver::ResponseWriter& w, const httpserver::Request& r,
                 const File& file) const;
  const Tree& tree_;
};

}  // namespace tarno::server::web
