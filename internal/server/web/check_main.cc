// tarno-webcheck INDEX_HTML: the build's check of the built index page, run before the page
// is embedded. It fails when the page holds a CR (browsers hash a script after turning CR LF
// into LF while the server hashes raw bytes, so the bootstrap would be blocked and the
// console stay blank) or when it holds other than exactly one inline script (the bootstrap),
// counting tags in any letter case, since the browser runs an upper-case one too.
#include <cstdio>
#include <string>

#include "internal/base/file.h"
#include "internal/server/web/scan.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarno-webcheck INDEX_HTML\n");
    return 2;
  }
  auto page = tarno::base::ReadFile(argv[1]);
  if (!page) {
    std::fprintf(stderr, "tarno-webcheck: %s\n", page.error().Text().c_str());
    return 1;
  }
  if (page->find('\r') != std::string::npos) {
    std::fprintf(stderr,
                 "tarno-webcheck: %s holds a carriage return; its inline script would not match "
                 "the content-security policy\n",
                 argv[1]);
    return 1;
  }
  std::string lower = *page;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t exact = tarno::server::web::ScanInlineScripts(*page).size();
  size_t any_case = tarno::server::web::ScanInlineScripts(lower).size();
  if (exact != 1 || any_case != 1) {
    std::fprintf(stderr,
                 "tarno-webcheck: %s holds %zu inline scripts (%zu in any letter case); the "
                 "console needs exactly one, its bootstrap\n",
                 argv[1], exact, any_case);
    return 1;
  }
  return 0;
}
