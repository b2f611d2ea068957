/*
 * Reads whole files under a size cap and replaces files through a temporary. WriteFileAtomic has
 * WriteTemp finish the new content beside the target and then renames it over the target, so a
 * reader opening the path finds either the old file or the complete new one. Failures after the
 * temporary is created close and unlink it.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/crypto.h"

namespace tarno::base {
namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string TempName(const std::string& path) {
  std::string rnd = RandomBytes(8);
  uint64_t n = 0;
  // Packs the bytes into one integer, first byte highest; eight of them fill its 64 bits.
  for (char c : rnd) n = (n << 8) | static_cast<unsigned char>(c);
  auto slash = path.rfind('/');
  // Keeps the slash: "/a/b" gives "/a/", and a bare name gives "", the current directory. Sharing
  // the target's directory lets the rename stay within one file system.
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return dir + ".tmp-" + std::to_string(n);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error e = PathError("open", path, errno);
    return Fail(errno == ENOENT ? Error::WithCause(e.Text(), ErrNotExist) : e);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    // One byte past the cap tells "exactly at the cap" from "larger".
    const size_t room = max_bytes - out.size() < sizeof buf ? max_bytes - out.size() + 1
                                                            : sizeof buf;
    ssize_t n = ::read(fd, buf, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // With a cap of 39999 and a file of 40000 bytes, two full reads leave 7231 bytes of room, so
    // the third asks for 7232 and the total passes the cap.
    if (out.size() > max_bytes) {
      ::close(fd);
      return Fail(Error::WithCause(fmt::format("read {}: larger than {} bytes", path, max_bytes),
                                   ErrTooLarge));
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> WriteTemp(const std::string& path, std::string_view data, mode_t mode,
                              bool sync) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16; attempt++) {
    tmp = TempName(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name already taken is worth another random name; any other failure ends the loop.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  // Callers pass errno as an argument, so it is read before the close and unlink here can change
  // it.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError(op, tmp, err));
  };
  // fchmod, not the open mode: the umask must not widen or narrow what the caller asked for.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // A write may take only part of the data, so the next one continues from the new offset.
    off += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) return fail("sync", errno);
  // Does not use fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("close", tmp, err));
  }
  return tmp;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  auto tmp = WriteTemp(path, data, mode, sync);
  if (!tmp) return Fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return Failf("rename {} {}: {}", *tmp, path, std::strerror(err));
  }
  return {};
}

}  // namespace tarno::base
