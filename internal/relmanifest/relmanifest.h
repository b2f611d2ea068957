// The release manifest: which version is the latest release and where its artifacts are.
//
// A JSON document published outside the system, read by the server's release client and by
// the agent when it fetches its runtime; neither program writes one. Parse turns its text
// into a Manifest; keys it does not know are ignored. Deciding that a manifest without a
// version is unusable is left to each reader.
//
// Manifest values are plain data: safe to read from any number of threads, and a Manifest
// that nobody modifies can be shared freely.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::relmanifest {

// The release site's manifest endpoint: where both programs look when told nothing else.
inline constexpr char DefaultURL[] = "https://releases.tarno.dev/dl/latest/manifest.json";

struct Artifact {
  std::string url;     // where the file is downloaded from
  std::string sha256;  // lowercase hex digest of the file; compared as exact text
};

struct Manifest {
  std::string version;  // the release's version text; empty when the document has none
  // Artifact name ("tarno-agent", "cloud-hypervisor", "firmware") → "os/arch" → Artifact.
  std::map<std::string, std::map<std::string, Artifact, std::less<>>, std::less<>> artifacts;

  // The artifact `name` for the platform `os_arch` (e.g. "linux/amd64"), or nullptr.
  // The pointer stays valid as long as this Manifest is neither modified nor destroyed.
  const Artifact* Find(std::string_view name, std::string_view os_arch) const;
};

// Decodes the first JSON value of `text` into a Manifest; whatever follows that value is
// not read. Absent or null members leave their fields empty. Fails when the text does not
// start with a complete JSON value, or when a known member has the wrong JSON type.
base::Result<Manifest> Parse(std::string_view text);

}  // namespace tarno::relmanifest
