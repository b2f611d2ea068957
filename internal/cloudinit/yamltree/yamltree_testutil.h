// Test helpers for YAML trees.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/cloudinit/yamltree/yamltree.h"

namespace tarno::cloudinit::yamltree::testutil {

// Every document of `text`.
base::Result<std::vector<Document>> ReadAll(std::string_view text);

// Whether two trees hold the same data: kinds, tags, anchors, scalar texts and structure,
// not styles. A plain untagged "" and "~" are the same null, and a plain untagged scalar
// the same as one tagged "!" (libyaml's way of writing a plain scalar that cannot stay
// plain). When they differ, `why` says where.
bool SameData(const Document& a, const Document& b, std::string* why);

}  // namespace tarno::cloudinit::yamltree::testutil
