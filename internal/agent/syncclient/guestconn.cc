/*
 * Dials a guest's SSH port and carries the connection's bytes. The dial resolves the target and
 * tries its addresses in turn on non-blocking sockets, so that waiting for a connect can also end
 * with the context. The socket that connects is switched to blocking and handed to a connection
 * object, whose reads and writes then wait in the kernel until data moves or a shutdown ends them.
 */
#include "internal/agent/syncclient/guestconn.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/url.h"

namespace tarno::agent::syncclient {
namespace {

// Connects `fd` (non-blocking) to `ai`, waiting until it is done or `ctx` ends. 0 or an
// errno value.
int ConnectFd(const base::Context& ctx, int fd, const addrinfo& ai) {
  while (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno == EINTR) continue;
    if (errno != EINPROGRESS) return errno;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return errno;
    // The context cannot wake poll by itself, so its end makes this eventfd readable.
    auto reg = ctx.OnDone([wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    int rc;
    while ((rc = ::poll(p, 2, -1)) < 0 && errno == EINTR) {
    }
    int err = rc < 0 ? errno : 0;
    // Unregistered before the close, or a later cancel would write to a descriptor number that may
    // by then belong to something else.
    reg.Reset();
    ::close(wake);
    if (err != 0) return err;
    // An ended context wins even when the connect finished in the same poll.
    if (p[1].revents != 0) return ECANCELED;
    // Writable only means the connect is over; SO_ERROR tells how: 0 or, for example,
    // ECONNREFUSED.
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
  return 0;
}

}  // namespace

GuestConn::~GuestConn() { ::close(fd_); }

base::Result<size_t> GuestConn::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read tcp", errno));
  }
}

base::Status GuestConn::Write(std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a write after the guest hung up could raise SIGPIPE, which by default
    // kills the process, instead of just returning EPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("write tcp", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void GuestConn::Close() { ::shutdown(fd_, SHUT_RDWR); }

std::string GuestSSHTarget(const std::string& address) {
  if (address.find(':') != std::string::npos) return fmt::format("[{}]:22", address);
  return address + ":22";
}

base::Result<std::unique_ptr<GuestConn>> DialGuestSSH(const base::Context& ctx,
                                                      const std::string& address) {
  const std::string target = GuestSSHTarget(address);
  auto fail = [&](std::string_view cause) {
    return base::Failf("dial tcp {}: {}", target, cause);
  };
  // Splitting takes the brackets off again, as getaddrinfo wants a bare host: "[::1]:22" gives
  // "::1" and "22".
  auto hp = base::SplitHostPort(target);
  if (!hp) return fail(hp.error().Text());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
    return fail(::gai_strerror(rc));
  }
  int last = EHOSTUNREACH;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    last = ConnectFd(ctx, fd, *ai);
    if (last == 0) {
      // Blocking from here on: the copy tasks block, and Close ends them.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      ::freeaddrinfo(res);
      return std::make_unique<GuestConn>(fd);
    }
    ::close(fd);
    if (last == ECANCELED) break;
  }
  ::freeaddrinfo(res);
  // Passes on the context's own error, so callers can tell a deadline from a cancel.
  if (last == ECANCELED) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  return fail(base::ErrnoError("connect", last).Text());
}

}  // namespace tarno::agent::syncclient
