// The hashes of a page's inline scripts, as the content-security policy lists them.
//
// ScanInlineScripts finds, in document order, every "<script ...>...</script>" of `page`
// exactly as the pattern "(?s)<script([^>]*)>(.*?)</script>" would (only lower-case tags;
// the attributes up to the first ">"; the body up to the first "</script>" after it, line
// breaks included). It skips elements whose lower-cased attributes contain "src=" anywhere
// (so "data-src=" too) and elements with an empty body, and gives for each other one
// "sha256-" + the padded standard base64 of the SHA-256 of the body's bytes as they stand.
//
// Browsers hash an inline script after turning CR LF and CR into LF, while this hashes raw
// bytes: a page with a CR in a script would be blocked, so the build refuses such a page.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarno::server::web {

std::vector<std::string> ScanInlineScripts(std::string_view page);

}  // namespace tarno::server::web
