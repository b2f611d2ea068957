// The table of the console's built files, generated at build time (dist_files.cc, whose asm
// block .incbin's each file) — or, in a build without the console, a table that holds only
// ".gitkeep".
//
// Deliberately free of includes beyond <cstddef>: the generated object is rebuilt with
// every console build and must compile in no time.
#pragma once

#include <cstddef>

namespace tarno::server::web {

struct EmbeddedFile {
  const char* name;   // relative to the built tree, e.g. "_app/version.json"
  const char* begin;  // the file's bytes; null for an empty file
  const char* end;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

}  // namespace tarno::server::web
