// The listening socket's tuning, which every accepted connection inherits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/agent/exposeproxy/exposeproxy_testutil.h"
#include "internal/agent/exposeproxy/sockets.h"

namespace tarno::agent::exposeproxy::detail {
namespace {

int GetInt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

TEST(ListenTCP, AcceptedSocketsCarryKeepAliveAndNoDelayFromTheListener) {
  Options o;
  // Seven, three and four differ from each other and from Linux's defaults (7200 s, 75 s, 9
  // probes), so an untuned socket or two swapped options would fail the checks.
  o.keepalive_idle = std::chrono::seconds(7);
  o.keepalive_interval = std::chrono::seconds(3);
  o.keepalive_count = 4;
  int family = 0;
  std::string text;
  auto ln = ListenTCP(static_cast<uint32_t>(e2e::FreePort(false)), o, &family, &text);
  ASSERT_TRUE(ln) << ln.error().Text();
  testutil::Fd listener(*ln);
  // Room for either family: the host decides whether the listener is IPv6 or IPv4, and `family`
  // tells which port field to read.
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                                 : reinterpret_cast<sockaddr_in&>(a).sin_port);
  // ListenTCP turns IPV6_V6ONLY off, so this IPv4 dial reaches an IPv6 wildcard listener as well.
  auto client = testutil::DialTCP("127.0.0.1", port);
  ASSERT_TRUE(client) << client.error().Text();
  // Nothing here tunes the accepted socket, so the values read below come from the listener.
  testutil::Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0);
  EXPECT_EQ(GetInt(accepted.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(GetInt(accepted.get(), IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(GetInt(accepted.get(), IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(GetInt(accepted.get(), IPPROTO_TCP, TCP_KEEPCNT), 4);
  EXPECT_NE(GetInt(accepted.get(), IPPROTO_TCP, TCP_NODELAY), 0);
}

}  // namespace
}  // namespace tarno::agent::exposeproxy::detail
