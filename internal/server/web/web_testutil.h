// A fixture tree shaped like the built console, and a way to run one request through a
// handler, for the package's tests.
#pragma once

#include <string>

#include "internal/server/httpserver/recorder.h"
#include "internal/server/httpserver/response.h"
#include "internal/server/web/tree.h"

namespace tarno::server::web::testutil {

inline constexpr char kIndexHTML[] =
    "<!doctype html><html><head><title>tarno fleet</title></head><body>"
    "<div><script>\n  boot();\n</script></div></body></html>\n";
inline constexpr char kRobots[] = "User-agent: *\nDisallow:\n";
inline constexpr char kStartJS[] = "export function start(){}\n";

// index.html, robots.txt, _app/version.json, an entry script, a style sheet and .gitkeep.
Tree ConsoleTree();

// The answer of `handler` to `method` `target` with the extra request headers given.
httpserver::Recorder Do(const httpserver::Handler& handler, const std::string& method,
                        const std::string& target,
                        std::initializer_list<std::pair<const char*, const char*>> headers = {});

}  // namespace tarno::server::web::testutil
