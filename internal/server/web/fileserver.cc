/*
 * Turns a path into a tree lookup and answers with the file, a redirect or an error. Serve settles
 * which name is meant; ServeFile then checks If-Match, decides on a range and writes headers,
 * status and body in that order.
 */
#include "internal/server/web/fileserver.h"

#include <string>

#include "internal/server/httpserver/header.h"
#include "internal/server/web/byterange.h"
#include "internal/server/web/mime.h"

namespace tarno::server::web {

namespace {

constexpr std::string_view kIndex = "index.html";

void Redirect(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string location) {
  if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
  w.Headers().Set("Location", location);
  w.WriteHeader(301);
}

}  // namespace

void FileServer::Serve(httpserver::ResponseWriter& w, const httpserver::Request& r,
                       std::string_view path) const {
  if (path.ends_with("/index.html")) {
    // Keeps the slash before the name: "/_app/index.html" is cut by 10 characters to "/_app/".
    Redirect(w, r, std::string(path.substr(0, path.size() - kIndex.size())));
    return;
  }
  std::string_view name = path.starts_with('/') ? path.substr(1) : path;
  if (name.empty() || name.ends_with('/')) {
    std::string dir(name);
    if (const File* f = tree_.Find(dir + std::string(kIndex))) {
      ServeFile(w, r, *f);
      return;
    }
    // The slash may follow a file's name: "/a.js/" is sent to "/a.js" if "a.js" exists. The empty
    // check keeps size() - 1 from wrapping.
    if (!name.empty() && tree_.Find(name.substr(0, name.size() - 1))) {
      Redirect(w, r, std::string(path.substr(0, path.size() - 1)));
      return;
    }
    httpserver::WriteError(w, 404, "not found");
    return;
  }
  const File* f = tree_.Find(name);
  if (!f) {
    httpserver::WriteError(w, 404, "not found");
    return;
  }
  ServeFile(w, r, *f);
}

void FileServer::ServeFile(httpserver::ResponseWriter& w, const httpserver::Request& r,
                           const File& file) const {
  auto& h = w.Headers();
  std::string_view if_match = r.Headers().Get("If-Match");
  // There is no entity tag to compare with, so a specific one cannot match.
  if (!if_match.empty() && if_match != "*") {
    httpserver::WriteError(w, 412, "precondition failed");
    return;
  }
  h.Set("Content-Type", ContentTypeFor(file.name));
  h.Set("Accept-Ranges", "bytes");

  const uint64_t size = file.data.size();
  // Starts as kWhole, which stands when the Range header is not consulted.
  RangeDecision range;
  bool ranged = (r.Method() == "GET" || r.Method() == "HEAD") && !r.Headers().Has("If-Range");
  if (ranged) range = DecideRange(r.Headers().Get("Range"), size);

  switch (range.answer) {
    case RangeAnswer::kUnsatisfiable:
      // Set above for the answers that carry file bytes; the 416 goes out without it.
      h.Del("Accept-Ranges");
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      httpserver::WriteError(w, 416, "invalid range");
      return;
    case RangeAnswer::kPartial:
      // The header names the last byte inclusively, hence the - 1: start 90 and length 10 of 100
      // bytes give "bytes 90-99/100".
      h.Set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                 std::to_string(range.start + range.length - 1) + "/" +
                                 std::to_string(size));
      w.WriteHeader(206);
      // A client that has gone shows up on its connection; nothing to do here.
      (void)w.Write(file.data.substr(range.start, range.length));
      return;
    case RangeAnswer::kWhole:
      w.WriteHeader(200);
      (void)w.Write(file.data);
      return;
  }
}

}  // namespace tarno::server::web
