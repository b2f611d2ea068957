#include "internal/server/web/scan.h"

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace tarno::server::web {

std::vector<std::string> ScanInlineScripts(std::string_view page) {
  constexpr std::string_view kOpen = "<script";
  constexpr std::string_view kClose = "</script>";
  std::vector<std::string> hashes;
  size_t pos = 0;
  while (true) {
    // When a match fails at one "<script" (no ">" or no "</script>" after it), it fails at
    // every later one too, so the scan can stop there.
    size_t open = page.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    size_t attrs_begin = open + kOpen.size();
    size_t gt = page.find('>', attrs_begin);
    if (gt == std::string_view::npos) break;
    size_t close = page.find(kClose, gt + 1);
    if (close == std::string_view::npos) break;
    pos = close + kClose.size();

    std::string attrs(page.substr(attrs_begin, gt - attrs_begin));
    for (char& c : attrs) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (attrs.find("src=") != std::string::npos) continue;
    std::string_view body = page.substr(gt + 1, close - gt - 1);
    if (body.empty()) continue;
    hashes.push_back("sha256-" +
                     base::Base64Encode(base::Sha256(body), base::Base64Variant::kStandard));
  }
  return hashes;
}

}  // namespace tarno::server::web
