// tarno-webcheck INDEX_HTML: fails the build when the built index page cannot work under the
// server's content-security policy (check.h says why).
#include <cstdio>

#include "internal/base/file.h"
#include "internal/server/web/check.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarno-webcheck INDEX_HTML\n");
    return 2;
  }
  auto page = tarno::base::ReadFile(argv[1]);
  if (!page) {
    std::fprintf(stderr, "tarno-webcheck: %s\n", page.error().c_str());
    return 1;
  }
  if (auto s = tarno::server::web::CheckIndexPage(*page); !s) {
    std::fprintf(stderr, "tarno-webcheck: %s: %s\n", argv[1], s.error().c_str());
    return 1;
  }
  return 0;
}
