// Whole-file reads and writes that are never seen half-done.
//
// Every descriptor is close-on-exec. Error texts name the operation and the path:
// "open <path>: <reason>", "read <path>: <reason>", and so on.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::base {

// The cause of ReadFile's error when the file does not exist.
inline const Error ErrNotExist = Error::Sentinel("file does not exist");

// The cause of ReadFile's error when the file holds more than its cap.
inline const Error ErrTooLarge = Error::Sentinel("file too large");

inline constexpr size_t kNoSizeLimit = std::numeric_limits<size_t>::max();

// The whole file. A missing file fails with "open <path>: No such file or directory",
// which Is(ErrNotExist). A file holding more than `max_bytes` fails with "read <path>: larger
// than <max_bytes> bytes", which Is(ErrTooLarge), after reading at most one byte past the
// cap: files whose size the kernel does not know (/dev/zero, pipes, /proc) are bounded too.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = kNoSizeLimit);

// A new file ".tmp-<random digits>" in the directory of `path`, created exclusively with
// `mode`, holding `data` and, with `sync`, flushed to disk; its name. On failure nothing is
// left behind.
Result<std::string> WriteTemp(const std::string& path, std::string_view data, mode_t mode,
                              bool sync);

// Replaces `path` with `data`: WriteTemp, then a rename into place. A failed rename leaves
// the temporary removed and `path` as it was.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       bool sync = false);

}  // namespace tarno::base
