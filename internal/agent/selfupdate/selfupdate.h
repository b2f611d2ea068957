// The agent replacing its own program with a release the server offered.
//
// Apply downloads the release file (the agent executable itself, or a gzip-compressed tar
// archive holding it under the base name "tarno-agent") into a temporary beside the running
// executable, checks its SHA-256 against the offer before anything is replaced, keeps the
// old program as "<exe>.prev", renames the new one over "<exe>" and execs it in place: same
// process id, same arguments, same environment. Running VMs are separate processes and are
// not touched; the new agent finds them at its start. Every failure leaves the running
// agent as it was and says why; temporaries (".tarno-agent-upgrade-*") are removed on every
// way out, and those a crash left behind are removed by the next attempt.
//
// Thread-safety: Apply may run on any thread, one call at a time per executable (the sync
// client's upgrading flag sees to that). The Applier's fields must not change during a call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/agent/fetchfile/fetchfile.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace tarno::agent::selfupdate {

// The whole download, body included, when HTTP is unset.
inline constexpr std::chrono::minutes kDownloadTimeout{10};
// The base name of the agent executable inside a release archive.
inline constexpr char kAgentName[] = "tarno-agent";
// Temporaries beside the executable start with this.
inline constexpr char kTempPrefix[] = ".tarno-agent-upgrade-";
// What the kernel appends to the executable link once the file has been renamed over.
inline constexpr char kDeletedSuffix[] = " (deleted)";

// An offer, as the server's snapshot carries it.
struct Update {
  std::string Version;
  std::string URL;
  std::string SHA256;  // lowercase hex; compared as exact text
};

// Replaces the running process image; returns only on failure.
using ExecFunc = std::function<base::Status(const std::string& path,
                                            const std::vector<std::string>& argv,
                                            const std::vector<std::string>& envp)>;

class Applier {
 public:
  // Seams; each unset one takes the real thing.
  fetchfile::Client HTTP;  // default: fetchfile::DefaultClient(kDownloadTimeout)
  ExecFunc Exec;           // default: ExecProgram
  // The running executable as the system reports it; default: the target of
  // /proc/self/exe.
  std::function<base::Result<std::string>()> ExePath;
  // The agent's argument list as it was started, the program name first; empty: the
  // kernel's record of it (/proc/self/cmdline).
  std::vector<std::string> Args;
  // The environment handed to the new program; empty: the current environment.
  std::vector<std::string> Environ;

  // Downloads, verifies, installs and execs `u`. Does not return on success. Errors, each
  // leaving the old executable in place unless said otherwise: "resolve executable:
  // <cause>"; "create temp beside binary: <cause>"; a malformed URL unchanged; "download
  // <url>: <cause>"; "download <url>: HTTP <status>"; "sync downloaded temp: <cause>";
  // "sha256 mismatch for <url>: got <hex> want <text>"; "extract tarno-agent from <url>:
  // <cause>"; a chmod failure; "preserve .prev: <cause>" (".prev" may be partly written);
  // "swap binary: <cause>" (".prev" refreshed); the Exec failure unchanged (the new program
  // is in place and ".prev" refreshed: the next offer execs it without a download when the
  // release is a plain file).
  base::Status Apply(const base::Context& ctx, const Update& u) const;
};

// The system's Exec: marks every descriptor above 2 close-on-exec (so none that a library
// opened without the flag reaches the new image), then execve. Error: "exec <path>:
// <reason>"; the descriptors stay usable.
base::Status ExecProgram(const std::string& path, const std::vector<std::string>& argv,
                         const std::vector<std::string>& envp);

// The target of /proc/self/exe. Error: "readlink /proc/self/exe: <reason>".
base::Result<std::string> SelfExe();

// `path` without the " (deleted)" the kernel appends to the executable link once the file
// was renamed over; unchanged when no such suffix or when a file of that very name exists.
std::string StripDeleted(const std::string& path);

// Whether the file begins with the gzip magic 1f 8b; a file under two bytes is not gzip.
// Error: "open <path>: <reason>" or "read <path>: <reason>".
base::Result<bool> IsGzip(const std::string& path);

// The first regular-file member of the gzip'd tar `archive` that IsAgentMember accepts,
// copied into a new temporary in `dir` (flushed, closed); its path. Errors: gzip or tar
// read failures; "no tarno-agent member in archive". Nothing is left behind on failure.
base::Result<std::string> ExtractAgent(const std::string& dir, const std::string& archive);

// True for "tarno-agent" at the top or in any subdirectory; false for absolute names,
// names with a ".." element and names that merely start with it.
bool IsAgentMember(std::string_view name);

// Whether the two files have the same SHA-256; the first error is returned.
base::Result<bool> SameFile(const std::string& a, const std::string& b);

// The SHA-256 of the file, 64 lowercase hex characters.
base::Result<std::string> Sha256File(const std::string& path);

// Copies `src` over `dst` (created with mode 0755, an existing file keeps its mode),
// flushed to disk. Errors: the failing call's text naming the path.
base::Status CopyFile(const std::string& src, const std::string& dst);

}  // namespace tarno::agent::selfupdate
