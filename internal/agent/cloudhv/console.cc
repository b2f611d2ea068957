/*
 * Dials a VM's serial socket and moves bytes over the connection. Open gets the path from the
 * caller's function, connects, and passes the descriptor to a UnixConn, which owns it until its
 * destructor closes it. Close only shuts the stream down, so reads and writes in other threads end
 * while the descriptor number stays taken.
 */
#include "internal/agent/cloudhv/console.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarno::agent::cloudhv {
namespace {

// A connected, close-on-exec stream socket; "dial unix <path>: <cause>" on failure.
base::Result<int> DialUnix(const std::string& path) {
  auto fail = [&](int err) {
    return base::Fail(base::ErrnoError(fmt::format("dial unix {}", path), err));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the zero byte that the zeroed addr supplies: with the 108 bytes
  // of Linux, 107 characters still fit. An empty path gets the same error.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<UnixConn>> ConsoleSource::Open(const std::string& vmID) const {
  auto fd = DialUnix(path_(vmID));
  if (!fd) return base::Fail(fd.error());
  return std::make_unique<UnixConn>(*fd);
}

UnixConn::~UnixConn() { ::close(fd_); }

base::Result<size_t> UnixConn::Read(std::span<char> buf) {
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read unix", errno));
  }
}

base::Status UnixConn::Write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed connection an EPIPE error instead of a SIGPIPE that could end
    // the process. A send may be partial: if 4 of 10 bytes go out, the next round sends the other
    // 6.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("write unix", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void UnixConn::Close() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace tarno::agent::cloudhv
