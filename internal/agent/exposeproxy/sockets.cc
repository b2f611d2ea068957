#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "internal/agent/exposeproxy/sockets.h"

namespace tarno::agent::exposeproxy::detail {
namespace {

void SetInt(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

int WholeSeconds(base::Duration d) {
  return static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// `*no_family` is set when the host lacks the family (no IPv6): refused by socket(2), or
// its wildcard address refused by bind(2).
base::Result<int> Listen(int family, uint32_t port, const std::string& text, const Options& o, bool* no_family) {
  *no_family = false;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *no_family = errno == EAFNOSUPPORT;
    return base::Fail(base::ErrnoError(fmt::format("listen tcp {}: socket", text), errno));
  }
  // Accepted connections of a listener closed by a rebind keep the port's bind bucket; with
  // SO_REUSEADDR a new listener may bind beside them (never beside another listener).
  SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  // Accepted sockets inherit keep-alive and no-delay from their listener: set once here,
  // not on every connection.
  TuneProxySocket(fd, o);
  int rc;
  if (family == AF_INET6) {
    SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    *no_family = err == EADDRNOTAVAIL;
    return base::Fail(base::ErrnoError(fmt::format("listen tcp {}: bind", text), err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError(fmt::format("listen tcp {}: listen", text), err));
  }
  return fd;
}

}  // namespace

std::string AddrText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a.sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(a.sin6_port));
    }
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a.sin6_port));
  }
  return "unknown";
}

base::Result<int> ListenTCP(uint32_t port, const Options& o, int* family, std::string* addr_text) {
  if (port > 65535) return base::Failf("listen tcp 0.0.0.0:{}: invalid port", port);
  const std::string v6 = fmt::format("[::]:{}", port);
  bool no_ipv6 = false;
  auto fd = Listen(AF_INET6, port, v6, o, &no_ipv6);
  if (fd || !no_ipv6) {
    *family = AF_INET6;
    *addr_text = v6;
    return fd;
  }
  const std::string v4 = fmt::format("0.0.0.0:{}", port);
  *family = AF_INET;
  *addr_text = v4;
  bool unused = false;
  return Listen(AF_INET, port, v4, o, &unused);
}

base::Result<int> ListenUDP(uint32_t port) {
  const std::string text = fmt::format("0.0.0.0:{}", port);
  if (port > 65535) return base::Failf("listen udp {}: invalid port", text);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::ErrnoError(fmt::format("listen udp {}: socket", text), errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError(fmt::format("listen udp {}: bind", text), err));
  }
  return fd;
}

// Keep-alive finds a peer that vanished without a FIN or RST (a client whose network went,
// packets dropped on the way): the socket fails, the connection ends and its slot is free.
// No-delay forwards each read at once, as a direct connection would deliver it: the proxy
// cannot know that the client turned Nagle off, and waiting for an ACK here would add the
// guest's delayed-ACK time to small exchanges.
void TuneProxySocket(int fd, const Options& o) {
  SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, WholeSeconds(o.keepalive_idle));
  SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, WholeSeconds(o.keepalive_interval));
  if (o.keepalive_count > 0) SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, o.keepalive_count);
  SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarno::agent::exposeproxy::detail
