/*
 * Wraps blocking TCP sockets: Listen and Dial turn an address into descriptors through Resolve,
 * and Accept and Dial hand out Sockets that close themselves. Descriptors sit in atomics, with -1
 * meaning none, so that a move or a close takes the number exactly once. Waking a thread blocked
 * in a call is done with shutdown, which leaves the descriptor open; close comes later, from the
 * owner. Errors are turned into Results that name the call or the address.
 */
#include "internal/server/sshserver/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/url.h"

namespace tarno::server::sshserver {

using base::ErrnoError;
using base::Fail;
using base::Failf;
using base::Failw;
using base::Result;

namespace {

struct Endpoint {
  std::string host;  // as given, the ip for numeric hosts
  uint16_t port = 0;
};

// Formats a socket address as "ip:port" ("[v6]:port") and the ip alone.
void FormatAddr(const sockaddr_storage& ss, std::string* full, std::string* host) {
  char buf[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  bool v6 = false;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
    v6 = true;
  } else {
    // Other families leave both outputs untouched, so the callers return the empty string they
    // started with.
    return;
  }
  if (host != nullptr) *host = buf;
  if (full != nullptr) {
    *full = v6 ? "[" + std::string(buf) + "]:" + std::to_string(port)
               : std::string(buf) + ":" + std::to_string(port);
  }
}

// On success the caller owns the list and must pass it to freeaddrinfo. With an empty host,
// passive yields the wildcard addresses for bind, and otherwise the loopback ones for connect.
Result<addrinfo*> Resolve(std::string_view addr, bool passive) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return Failw(hp.error(), "address {}", addr);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  if (!hp->port.empty() &&
      hp->port.find_first_not_of("0123456789") == std::string::npos) {
    // An all-digit port needs no lookup among service names.
    hints.ai_flags |= AI_NUMERICSERV;
  }
  addrinfo* res = nullptr;
  // getaddrinfo refuses a call with neither host nor service, so an empty port becomes "0".
  const std::string port = hp->port.empty() ? "0" : hp->port;
  const int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), port.c_str(),
                               &hints, &res);
  if (rc != 0) return Failf("resolve {}: {}", addr, ::gai_strerror(rc));
  return res;
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    Close();
    fd_ = o.fd_.exchange(-1);
  }
  return *this;
}

Result<size_t> Socket::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // 0 is the peer's end of data, but a zero-length buffer gives 0 too, so callers need to pass
    // room for at least one byte.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return Fail(base::Error::Wrap("read", ErrConnReset));
    return Fail(ErrnoError("read", errno));
  }
}

base::Status Socket::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // send may take only part: of 10 bytes it may accept 6, and the loop then sends the other 4.
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the
    // process. After an error, some of the data may already be out.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Socket::Shutdown() {
  const int fd = fd_;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Socket::ShutdownWrite() {
  const int fd = fd_;
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void Socket::Close() {
  // The exchange lets only one caller see the number, so a second Close does nothing and cannot
  // hit a descriptor that has since been reused.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::string Socket::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string full;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    FormatAddr(ss, &full, nullptr);
  }
  return full;
}

std::string Socket::RemoteHost() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string host;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    FormatAddr(ss, nullptr, &host);
  }
  return host;
}

Result<Listener> Listener::Listen(std::string_view addr) {
  auto res = Resolve(addr, true);
  if (!res) return Fail(res.error());
  int err = 0;
  int fd = -1;
  // The first address that binds and listens wins. If none does, the error reported is that of the
  // last attempt.
  for (addrinfo* ai = *res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    // Saved before close, which may overwrite errno.
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(*res);
  if (fd < 0) return Fail(ErrnoError(fmt::format("listen tcp {}", addr), err));
  return Listener(fd);
}

Listener::~Listener() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Result<Socket> Listener::Accept(const base::Context& ctx) {
  // Shutting a listening socket down wakes a blocked accept with EINVAL.
  auto reg = ctx.OnDone([this] {
    const int fd = fd_;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  });
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (closed_) return Fail("accept: listener closed");
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // SSH sends many small packets, which Nagle's algorithm would otherwise hold back.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket(fd);
    }
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED || e == EAGAIN) continue;
    // A wake-up through shutdown arrives here as EINVAL; checking again reports its real cause
    // rather than the errno.
    if (auto err = ctx.Err()) return Fail(*err);
    if (closed_) return Fail("accept: listener closed");
    return Fail(ErrnoError("accept", e));
  }
}

std::string Listener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string full;
  // Asking the kernel gives the real port when Listen was called with port 0.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    FormatAddr(ss, &full, nullptr);
  }
  return full;
}

void Listener::Close() {
  // Set before the shutdown, so that a woken Accept finds it true. The descriptor itself is closed
  // in the destructor.
  closed_ = true;
  const int fd = fd_;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

Result<Socket> Dial(const base::Context& ctx, std::string_view addr) {
  auto res = Resolve(addr, false);
  if (!res) return Fail(res.error());
  base::Error last(fmt::format("dial {}: no address", addr));
  for (addrinfo* ai = *res; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoError(fmt::format("dial {}", addr), errno);
      continue;
    }
    // Owns the descriptor from here on, so each continue or return below closes it.
    Socket sock(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = ErrnoError(fmt::format("dial {}", addr), errno);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      int timeout = -1;
      // Recomputed on each pass, so interrupted polls do not stretch the deadline; one already
      // past gives 0, a poll that does not wait. Without a deadline, -1 waits indefinitely.
      if (auto dl = ctx.Deadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *dl - base::Context::Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      const int rc = ::poll(&p, 1, timeout);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) {
        ::freeaddrinfo(*res);
        // The deadline covers the whole dial, so no further address is tried.
        return Failf("dial {}: timed out", addr);
      }
      break;
    }
    // Writable only means that the connect has finished; SO_ERROR tells whether it worked.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      last = ErrnoError(fmt::format("dial {}", addr), soerr);
      continue;
    }
    // Clears O_NONBLOCK, since Read and WriteAll expect a blocking socket. Close-on-exec is a
    // descriptor flag and is not affected.
    const int flags = 0;
    ::fcntl(fd, F_SETFL, flags);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(*res);
    return sock;
  }
  ::freeaddrinfo(*res);
  return Fail(last);
}

}  // namespace tarno::server::sshserver
