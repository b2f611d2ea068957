// Fetching the runtime files an agent needs to run VMs when they are missing at start: the
// hypervisor program and its firmware.
//
// Ensure looks at both destinations; when either is missing it reads the release manifest
// (the JSON document the server also polls) and installs the missing ones for
// "linux/amd64": downloaded into a ".tarno-bootstrap-*" temporary beside the destination,
// checked against the manifest's SHA-256, then renamed into place. A file that is there is
// never replaced; a failed install leaves the destination untouched and no temporary.
//
// Thread-safety: Ensure runs once, on the start-up thread. Fields must not change during it.
#pragma once

#include <string>

#include "internal/agent/fetchfile/fetchfile.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/relmanifest/relmanifest.h"

namespace tarno::agent::bootstrap {

// The whole of one request, body included, when HTTP is unset.
inline constexpr std::chrono::minutes kRequestTimeout{5};
// At most this much of the manifest response is read; a longer document fails to decode.
inline constexpr size_t manifestMaxBytes = 1 << 20;
// The platform key looked up in the manifest.
inline constexpr char kPlatform[] = "linux/amd64";
// Temporaries beside a destination start with this.
inline constexpr char kTempPrefix[] = ".tarno-bootstrap-";

class Bootstrapper {
 public:
  fetchfile::Client HTTP;       // unset: fetchfile::DefaultClient(kRequestTimeout)
  base::Logger* Log = nullptr;  // unset: the default logger
  std::string CHPath;           // where the hypervisor program must be
  std::string FirmwarePath;     // where the firmware file must be
  std::string ManifestURL;      // empty: never fetch

  // Installs what is missing. Succeeds without a request when nothing is; with an info line
  // when no manifest URL is set; with a warning when the manifest has no firmware. Errors:
  // "bootstrap: fetch manifest: <cause>"; "bootstrap: manifest has no cloud-hypervisor
  // artifact for platform linux/amd64; the agent cannot run without it"; "bootstrap: install
  // cloud-hypervisor: <cause>"; "bootstrap: install firmware: <cause>".
  base::Status Ensure(const base::Context& ctx) const;

  // The manifest. Errors: a malformed URL unchanged; "GET <url>: <cause>"; "GET <url>:
  // HTTP <status>"; "decode manifest from <url>: <cause>".
  base::Result<relmanifest::Manifest> FetchManifest(const base::Context& ctx) const;

  // Downloads `a` into `dest` with `mode`. Errors: "create parent dir <dir>: <cause>";
  // "create temp beside <dest>: <cause>"; a malformed URL unchanged; "download <url>:
  // <cause>"; "download <url>: HTTP <status>"; "sync downloaded temp: <cause>"; "sha256
  // mismatch for <url>: got <hex> want <text>"; a chmod failure; "install <dest>: <cause>".
  base::Status Install(const base::Context& ctx, const relmanifest::Artifact& a,
                       const std::string& dest, mode_t mode) const;

 private:
  base::Logger& Logger() const { return Log != nullptr ? *Log : base::Log(); }
  fetchfile::Client Client() const {
    return HTTP ? HTTP : fetchfile::DefaultClient(kRequestTimeout);
  }
};

// True when the file's status can be read.
bool FileExists(const std::string& path);

}  // namespace tarno::agent::bootstrap
