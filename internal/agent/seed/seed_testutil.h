// Tests only: reading seed images back with libarchive, an ISO 9660 reader independent of
// the libisofs writer, and looking at the raw volume descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarno::agent::seed::testutil {

// One entry of an image as libarchive lists it.
struct ISOEntry {
  std::string path;
  std::string content;
  mode_t mode = 0;

  bool operator==(const ISOEntry&) const = default;
};
void PrintTo(const ISOEntry& e, std::ostream* os);

// Every entry of the image at `path` but the root directory, in the order libarchive lists
// them, named without libarchive's "./" prefix. With
// `rock_ridge` false, libarchive ignores the Rock Ridge extensions and names come from
// the plain ISO 9660 directory records (or Joliet, when the image had it).
base::Result<std::vector<ISOEntry>> ReadISO(const std::string& path, bool rock_ridge);

// The type byte of each volume descriptor from sector 16 up to and including the set
// terminator (255): 1 primary, 0 boot record (El Torito), 2 supplementary (Joliet).
std::vector<uint8_t> DescriptorTypes(const std::string& image);

// The primary descriptor's volume space size in sectors (both-endian field, little half).
uint32_t VolumeSpaceSize(const std::string& image);

// Names in directory `dir`, sorted; "." and ".." left out.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace tarno::agent::seed::testutil
