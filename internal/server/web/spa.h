// The single-page handler over a tree of files, and the hashes of a tree file's inline
// scripts. web.h applies both to the embedded console; tests apply them to fixture trees.
//
// Thread-safety: safe from any number of handler threads; they only read the tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/server/httpserver/response.h"
#include "internal/server/web/tree.h"

namespace tarno::server::web {

// Every request: a path that (cleaned: ".", ".." and repeated slashes resolved, never above
// the root) names a file of `tree` is served unchanged by the file server (fileserver.h);
// any other path, the root included, is served as "/" (the content of "index.html"), or,
// when the tree has no index page, answered 503 with kNotBuilt. `tree` must outlive the
// handler.
httpserver::Handler SPAHandler(const Tree& tree);

// The hashes of the inline scripts of the file `name` (scan.h); empty when there is no such
// file, so that a policy then admits no inline script.
std::vector<std::string> ScanInlineScripts(const Tree& tree, std::string_view name);

// The answer when the console was not built.
inline constexpr std::string_view kNotBuilt =
    "web console not built: run scripts/setup.sh, then configure with -DTARNO_WEB_CONSOLE=ON "
    "and run cmake --build build";

}  // namespace tarno::server::web
