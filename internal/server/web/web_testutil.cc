/*
 * Builds the console fixture and drives a handler without a network: a request is made from
 * strings, passed to the handler, and the recorder that took the answer is returned.
 */
#include "internal/server/web/web_testutil.h"

#include <stdexcept>

namespace tarno::server::web::testutil {

Tree ConsoleTree() {
  // The names and bytes are literals and namespace constants, so the views outlive the tree that
  // is returned.
  return Tree({{"index.html", kIndexHTML},
               {"robots.txt", kRobots},
               {"_app/version.json", "{\"version\":\"v0.0.9-pre.1\"}"},
               {"_app/immutable/entry/start.BDDbHo7E.js", kStartJS},
               {"_app/immutable/assets/0.mRl7EorP.css", "body{}"},
               {".gitkeep", ""}});
}

httpserver::Recorder Do(const httpserver::Handler& handler, const std::string& method,
                        const std::string& target,
                        std::initializer_list<std::pair<const char*, const char*>> headers) {
  auto r = httpserver::Request::Make(method, target);
  // A target that cannot be parsed is a mistake in the test, so it throws rather than producing an
  // answer to compare.
  if (!r) throw std::runtime_error("bad target " + target);
  for (auto [name, value] : headers) r->MutableHeaders().Set(name, value);
  httpserver::Recorder w;
  handler(w, *r);
  return w;
}

}  // namespace tarno::server::web::testutil
