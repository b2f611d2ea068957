// Fetching a file from a URL into a temporary beside where it will be installed.
//
// The self-update and the runtime bootstrap both replace or create a file in place: they
// download into a temporary in the destination's own directory (so the final rename is
// atomic), hash the bytes as they arrive, and remove the temporary on every way out that
// does not install it. This package holds the pieces they share: the HTTP seam and its
// default over httpget, exclusive temporaries, the streaming download with its error
// texts, SHA-256 of a file, and the directory flush that makes a rename durable.
//
// Thread-safety: plain functions and values; a TempFile belongs to one thread.
#pragma once

#include <string>
#include <string_view>

#include <functional>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/httpget/httpget.h"

namespace tarno::agent::fetchfile {

// One GET of `url` under `ctx`, the answer handed to `sink` (httpget::Stream's contract).
using Client = std::function<base::Result<httpget::Head>(const base::Context& ctx,
                                                         const std::string& url,
                                                         httpget::Sink& sink)>;

// A Client over httpget: http and https only (redirects too, at most 10), the whole
// request bounded by `timeout`, no cap on the body.
Client DefaultClient(base::Duration timeout);

// A file created by CreateTemp. Closes its descriptor and removes the file when destroyed,
// unless Keep was called.
class TempFile {
 public:
  TempFile() = default;
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  // fsync. Error: "sync downloaded temp: <cause>".
  base::Status Sync();
  // Closes the descriptor; its error unchanged ("close <path>: <reason>").
  base::Status Close();
  // The file is no longer removed on destruction (it was renamed into place).
  void Keep() { path_.clear(); }
  // Closes and removes the file now.
  void Reset();

 private:
  std::string path_;
  int fd_ = -1;
};

// Creates "<dir>/<prefix><random number>" exclusively (never over an existing file), mode
// 0600, close-on-exec, open for reading and writing. Error: the open's errno text.
base::Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix);

// Removes every file in `dir` whose name starts with `prefix`; errors are ignored.
void RemoveTemps(const std::string& dir, std::string_view prefix);

// GETs `url` with `client` and writes the body to `fd`; returns the body's SHA-256 as 64
// lowercase hex characters. Errors: a URL that cannot be made into a request is returned
// unchanged (Is httpget::ErrInvalidURL); "download <url>: HTTP <status>" for a status
// outside 200-299; "download <url>: <cause>" for a transport failure, a cut body or a
// failed write.
base::Result<std::string> Download(const base::Context& ctx, const Client& client,
                                   const std::string& url, int fd);

// The SHA-256 of the file's whole content as 64 lowercase hex characters. Error:
// "open <path>: <reason>" or "read <path>: <reason>".
base::Result<std::string> Sha256File(const std::string& path);

// Opens `dir` and flushes it, so that a rename inside it is durable; errors are ignored.
void SyncDir(const std::string& dir);

}  // namespace tarno::agent::fetchfile
