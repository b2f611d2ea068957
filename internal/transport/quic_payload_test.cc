// Packet sizes by path: a peer on this host (a loopback address) gets packets as large as
// the loopback device carries, any other peer a network's size.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "internal/transport/io.h"
#include "internal/transport/quic.h"
#include "internal/transport/quic_internal.h"
#include "internal/transport/quic_testutil.h"
#include "internal/transport/udprelay.h"

namespace tarno::transport {
namespace {

using testutil::Ctx;
using testutil::ReadAll;
using QuicPayloadTest = testutil::QuicFixture;

// The UDP payload of a 1500-byte network packet with IPv6 headers: ngtcp2's default size,
// which only its path MTU discovery may raise (and not beyond this).
constexpr size_t kNetworkPayload = 1500 - 48;

// An IPv4 address of this host that is not a loopback one, if it has any.
std::optional<std::string> HostAddress() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = all; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr) found = buf;
  }
  freeifaddrs(all);
  return found;
}

TEST_F(QuicPayloadTest, LoopbackPeersGetLargePacketsOthersANetworksSize) {
  // A relay on 127.0.0.1 in front of a listener: the client always sends to a loopback
  // address; the listener sees the relay's address on the listener's side, a loopback one
  // only when the listener is on loopback.
  struct Case {
    std::string listen;
    bool server_peer_loopback;
  };
  std::vector<Case> cases = {{"127.0.0.1", true}};
  if (auto host = HostAddress()) {
    cases.push_back({*host, false});
  } else {
    std::printf("no non-loopback IPv4 address: only the loopback case runs\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    auto ln = Listen(c.listen + ":0", server_tls_, SyncQUICConfig());
    ASSERT_TRUE(ln) << ln.error().Text();
    ln_ = std::move(*ln);
    UdpRelay::Options clean;
    clean.loss = 0;
    clean.delay = std::chrono::microseconds(0);
    clean.reorder = 0;
    auto relay = UdpRelay::Start(ln_->Addr(), clean);
    ASSERT_TRUE(relay) << relay.error().Text();
    auto p = Connect(SyncQUICConfig(), (*relay)->Addr());
    ASSERT_TRUE(p.client);
    auto ctx = Ctx();
    auto cs = p.client->OpenStream(ctx);
    ASSERT_TRUE(cs);
    // A round trip first: until the handshake is confirmed, packets keep the size every path
    // carries, and the answer comes after the server's confirmation.
    ASSERT_TRUE((*cs)->Write("?"));
    auto ss = p.server->AcceptStream(ctx);
    ASSERT_TRUE(ss) << ss.error().Text();
    char one;
    ASSERT_TRUE(ReadFull(**ss, std::span(&one, 1)));
    ASSERT_TRUE((*ss)->Write("!"));
    ASSERT_TRUE(ReadFull(**cs, std::span(&one, 1)));
    // The handshake's packets, padded by ngtcp2 to whatever room they are given, had 1200.
    EXPECT_LE((*relay)->LargestFromClient(), detail::kPaddedPayload);
    const std::string data(1 << 20, 'p');
    ASSERT_TRUE((*cs)->Write(data));
    ASSERT_TRUE((*cs)->CloseWrite());
    EXPECT_EQ(ReadAll(**ss), data);
    ASSERT_TRUE((*ss)->Write(data));
    ASSERT_TRUE((*ss)->CloseWrite());
    EXPECT_EQ(ReadAll(**cs), data);

    // The relay reads without GRO: each datagram it counts is one packet.
    EXPECT_GT((*relay)->LargestFromClient(), kNetworkPayload);
    EXPECT_LE((*relay)->LargestFromClient(), detail::kLoopbackPayload);
    if (c.server_peer_loopback) {
      EXPECT_GT((*relay)->LargestFromServer(), kNetworkPayload);
      EXPECT_LE((*relay)->LargestFromServer(), detail::kLoopbackPayload);
    } else {
      EXPECT_LE((*relay)->LargestFromServer(), kNetworkPayload);
      EXPECT_GT((*relay)->LargestFromServer(), 1000u);  // full packets did come
    }
  }
}

}  // namespace
}  // namespace tarno::transport
