// Test helpers for multipart archives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cloudinit/mime/header.h"

namespace tarno::cloudinit::mime::testutil {

struct ReadPart {
  Header header;
  std::string body;
  bool operator==(const ReadPart&) const = default;
};

// Every part of the multipart body `body`, read with MultipartReader; at most `max_parts`
// (then "more than N parts"). Errors say which call made them: "next: …" or "body: …".
base::Result<std::vector<ReadPart>> ReadAllParts(std::string_view body, std::string_view boundary,
                                                 size_t max_parts = SIZE_MAX);

}  // namespace tarno::cloudinit::mime::testutil
