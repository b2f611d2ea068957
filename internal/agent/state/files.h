// File-system helpers of the state directory (internal to the package).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace tarno::agent::state {

// Files of the state directory are replaced with base::WriteFileAtomic (file.h).
using base::WriteFileAtomic;

// The whole file; nullopt when it does not exist; an error for any other failure.
base::Result<std::optional<std::string>> ReadFile(const std::string& path);

// The names of the directories in `dir`, in name order; symbolic links, plain files and
// other entries are passed over. Fails only when `dir` cannot be listed. ListDirsAt lists
// the open directory `fd` (left open), named `dir` in errors.
base::Result<std::vector<std::string>> ListDirs(const std::string& dir);
base::Result<std::vector<std::string>> ListDirsAt(int fd, const std::string& dir);

struct Record;
// The record in the file `path` as LoadVMs takes it: nullopt for a missing, unreadable,
// empty or undecodable file and for a record whose VMID is not an id.
std::optional<Record> ReadListedRecord(const std::string& path);

// mkdir of one directory; an existing directory is fine.
base::Status MakeDir(const std::string& path, mode_t mode);
// mkdir -p.
base::Status MakeDirs(const std::string& path, mode_t mode);

// The shortest lexically equal path: doubled and trailing separators, "." and resolvable ".."
// elements removed; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace tarno::agent::state
