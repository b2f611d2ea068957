/*
 * Collects a whole archive by calling NextPart and ReadBody in turn until NextPart reports the
 * end.
 */
#include "internal/cloudinit/mime/multipart_testutil.h"

#include <fmt/format.h>

#include "internal/cloudinit/mime/multipart.h"

namespace tarno::cloudinit::mime::testutil {

base::Result<std::vector<ReadPart>> ReadAllParts(std::string_view body, std::string_view boundary,
                                                 size_t max_parts) {
  MultipartReader r(body, boundary);
  std::vector<ReadPart> parts;
  for (;;) {
    auto h = r.NextPart();
    if (!h) return base::Fail(base::Error::Wrap("next", h.error()));
    if (!*h) return parts;
    // Checked only once another part has turned up, so an archive of exactly max_parts parts
    // passes, and the surplus part's body is never read.
    if (parts.size() == max_parts) return base::Failf("more than {} parts", max_parts);
    auto b = r.ReadBody();
    if (!b) return base::Fail(base::Error::Wrap("body", b.error()));
    parts.push_back({std::move(**h), std::move(*b)});
  }
}

}  // namespace tarno::cloudinit::mime::testutil
