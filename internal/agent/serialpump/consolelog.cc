/*
 * Appends chunks to a file that is opened on demand and rotated by a rename. A negative fd_ means
 * that no file is open; a failed open, stat or rename leaves it so, and the next Append then
 * starts over with the open. size_ is taken from the file at that open, so bytes written before a
 * restart count towards the bound.
 */
#include "internal/agent/serialpump/consolelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarno::agent::serialpump {

base::Result<int> ConsoleLog::OpenAppend() const {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path_, errno));
  return fd;
}

void ConsoleLog::Append(std::string_view chunk) {
  if (fd_ < 0) {
    auto fd = OpenAppend();
    if (!fd) return Warn("open", fd.error());
    struct stat st {};
    if (::fstat(*fd, &st) != 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(*fd);
      return Warn("stat", base::ErrnoError("stat " + path_, err));
    }
    fd_ = *fd;
    size_ = st.st_size;
  }
  // With max_ 100 and size_ 90, a chunk of 10 is still appended and one of 11 rotates first.
  if (size_ + static_cast<int64_t>(chunk.size()) > max_) {
    Close();
    const std::string old = path_ + ".old";
    if (::rename(path_.c_str(), old.c_str()) != 0) {
      // No file is open now: the next chunk starts again with an open.
      return Warn("rotate", base::ErrnoError("rename " + path_ + " " + old, errno));
    }
    auto fd = OpenAppend();
    if (!fd) return Warn("reopen", fd.error());
    fd_ = *fd;
    size_ = 0;
  }
  // write may take part of the chunk: 4 bytes of 10 leave 6 for the next round.
  while (!chunk.empty()) {
    ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Warn("write", base::ErrnoError("write " + path_, errno));
    size_ += n;
    chunk.remove_prefix(static_cast<size_t>(n));
  }
}

void ConsoleLog::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ConsoleLog::Warn(std::string_view op, const base::Error& err) {
  if (warned_) return;
  warned_ = true;
  log_.Warn("serial log persistence failing; console history will not survive agent restart",
            {{"op", op}, {"path", path_}, {"err", err}});
}

}  // namespace tarno::agent::serialpump
