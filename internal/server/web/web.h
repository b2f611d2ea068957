// The web console as tarno-server serves it: the built single-page application, embedded
// into the program at build time and answered at "/" with its index page for every path
// that is not one of its files, so that the client's own routes ("/hosts/{id}", "/settings",
// "/vms/{id}") survive a reload; and the hashes of the index page's inline scripts, which
// the server's content-security policy admits.
//
// A build without the console (-DTARNO_WEB_CONSOLE=OFF) embeds ".gitkeep" alone: every path
// then gets 503 with a line saying how to build it, and no inline script is admitted.
//
// Thread-safety: safe from any thread. The embedded tree and the hash list are built once,
// on first use, and live until the program ends.
#pragma once

#include <string>
#include <vector>

#include "internal/server/httpserver/response.h"
#include "internal/server/web/spa.h"
#include "internal/server/web/tree.h"

namespace tarno::server::web {

// The handler the root router mounts at "/": SPAHandler over the embedded tree.
httpserver::Handler Handler();

// "sha256-<base64>" for each inline script of the embedded "index.html", in page order;
// empty without one. Computed on the first call; every call returns the same list.
const std::vector<std::string>& InlineScriptHashes();

// The embedded tree of built files.
const Tree& Embedded();

}  // namespace tarno::server::web
