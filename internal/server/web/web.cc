/*
 * Wraps the embedded file table in a single Tree and derives both the handler and the script
 * hashes from it. Each is reached through a function, so the tree exists before anything reads it.
 */
#include "internal/server/web/web.h"

#include "internal/server/web/embedded.h"

namespace tarno::server::web {

const Tree& Embedded() {
  static const Tree tree = [] {
    std::vector<File> files;
    files.reserve(kEmbeddedFileCount);
    for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
      const EmbeddedFile& e = kEmbeddedFiles[i];
      std::string_view data;
      // An entry with a null begin keeps the default empty view, so no pointer arithmetic is done
      // on it.
      if (e.begin) data = std::string_view(e.begin, static_cast<size_t>(e.end - e.begin));
      files.push_back({e.name, data});
    }
    return Tree(std::move(files));
  }();
  return tree;
}

httpserver::Handler Handler() { return SPAHandler(Embedded()); }

const std::vector<std::string>& InlineScriptHashes() {
  static const std::vector<std::string> hashes = ScanInlineScripts(Embedded(), "index.html");
  return hashes;
}

}  // namespace tarno::server::web
