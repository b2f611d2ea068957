// The dial to a guest's SSH port for real, inside the run's own network namespace, where
// this test may take port 22 and drop packets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/agent/syncclient/guestconn.h"
#include "test/netns/netns_testutil.h"

namespace tarno::agent::syncclient {
namespace {

using namespace std::chrono_literals;
namespace nt = tarno::testutil;

// A listener on port 22 of `ip` (v4 or v6); -1 on failure.
int Listen22(const std::string& ip) {
  const bool v6 = ip.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(22);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(22);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class DialNetns : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(nt::Cmd({"ip", "link", "set", "lo", "up"})); }
};

TEST_F(DialNetns, ReachesPort22OfV4AndV6Addresses) {
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    int ln = Listen22(ip);
    ASSERT_GE(ln, 0) << ip;
    auto c = DialGuestSSH(base::Context::Background(), ip);
    ASSERT_TRUE(c) << c.error().Text();
    int peer = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE((*c)->Write("SSH-2.0-x\r\n"));
    char buf[64];
    ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 11) << ip;
    ASSERT_EQ(::send(peer, "ok", 2, 0), 2);
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "ok");
    // Close ends a read that waits for the guest, and the guest sees the end.
    (*c)->Close();
    n = (*c)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 0);
    ::close(peer);
    ::close(ln);
  }
}

TEST_F(DialNetns, ARefusedConnectNamesTheTarget) {
  struct Case {
    std::string ip, want;
  } cases[] = {
      {"127.0.0.1", "dial tcp 127.0.0.1:22: connect: Connection refused"},
      {"::1", "dial tcp [::1]:22: connect: Connection refused"},
  };
  for (const auto& c : cases) {
    auto conn = DialGuestSSH(base::Context::Background(), c.ip);
    ASSERT_FALSE(conn) << c.ip;
    EXPECT_EQ(conn.error().Text(), c.want);
  }
}

TEST_F(DialNetns, ASilentGuestIsGivenUpWhenTheContextEnds) {
  ASSERT_TRUE(nt::CmdAll({{"ip", "addr", "add", "10.99.0.1/32", "dev", "lo"},
                          {"nft", "add", "table", "ip", "tarno_dial"},
                          {"nft", "add", "chain", "ip", "tarno_dial", "out",
                           "{ type filter hook output priority 0 ; }"},
                          {"nft", "add", "rule", "ip", "tarno_dial", "out", "ip", "daddr",
                           "10.99.0.1", "tcp", "dport", "22", "drop"}}));
  // The clock starts before the deadline is set, so the dial cannot look shorter than it.
  auto start = std::chrono::steady_clock::now();
  auto ctx = base::Context::Background().WithTimeout(300ms);
  auto c = DialGuestSSH(ctx, "10.99.0.1");
  auto took = std::chrono::steady_clock::now() - start;
  (void)nt::Cmd({"nft", "delete", "table", "ip", "tarno_dial"});
  (void)nt::Cmd({"ip", "addr", "del", "10.99.0.1/32", "dev", "lo"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded)) << c.error().Text();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);  // the system's own connect time-out is minutes
}

}  // namespace
}  // namespace tarno::agent::syncclient
