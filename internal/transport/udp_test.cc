// UDP datagram I/O on loopback: segmentation offload and its fallback, batched sends to
// several peers, batched receives.
#include "internal/transport/udp.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tarno::transport::detail {
namespace {

// A receiving socket as a listener has it (GRO on, local addresses reported).
struct Receiver {
  UdpSocket sock;
  explicit Receiver(int fd) : sock(fd, true) {}
  std::string Addr() const { return sock.bound().String(); }

  // The next `n` packets, with GRO-coalesced datagrams split back into packets; fewer when
  // nothing comes for a few seconds.
  std::vector<std::string> Take(size_t n) {
    std::vector<std::string> out;
    std::vector<uint8_t> buf(UdpSocket::kRecvSlot * 4);
    Datagram dgs[4];
    while (out.size() < n) {
      pollfd p{sock.fd(), POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      size_t got = sock.RecvMany(buf, dgs);
      for (size_t i = 0; i < got; ++i) {
        const uint8_t* d = buf.data() + i * UdpSocket::kRecvSlot;
        size_t seg = dgs[i].segment == 0 ? dgs[i].len : dgs[i].segment;
        for (size_t off = 0; off < dgs[i].len; off += seg) {
          out.emplace_back(reinterpret_cast<const char*>(d + off),
                           std::min(seg, dgs[i].len - off));
        }
      }
    }
    return out;
  }
};

std::unique_ptr<Receiver> NewReceiver() {
  auto local = ResolveUDP("127.0.0.1:0", true);
  EXPECT_TRUE(local);
  auto fd = OpenListenSocket(*local);
  EXPECT_TRUE(fd) << fd.error().Text();
  return std::make_unique<Receiver>(*fd);
}

// `count` packets of `size` bytes (the last `last` bytes), each telling its number.
std::vector<std::string> Packets(size_t count, size_t size, size_t last, char tag) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string p(i + 1 == count ? last : size, tag);
    p[0] = static_cast<char>(i);
    p[p.size() - 1] = static_cast<char>(i * 7);
    out.push_back(std::move(p));
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p;
  return s;
}

TEST(UdpTest, SegmentedSendArrivesAsItsPacketsWithOrWithoutTheKernelSegmenting) {
  struct Case {
    const char* name;
    bool refuse_gso;  // a socket the kernel will not segment for (it refuses with EINVAL)
  };
  for (const Case& tc : {Case{"kernel segments", false}, Case{"kernel refuses", true}}) {
    SCOPED_TRACE(tc.name);
    auto rx = NewReceiver();
    auto remote = ResolveUDP(rx->Addr(), false);
    ASSERT_TRUE(remote);
    auto fd = OpenDialSocket(*remote);
    ASSERT_TRUE(fd);
    if (tc.refuse_gso) {
      // No UDP checksums: segmentation offload needs them, so the kernel refuses it.
      int on = 1;
      ASSERT_EQ(setsockopt(*fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    UdpSocket tx(*fd, false);
    // Two datagrams of several packets each, and a single packet between them.
    auto a = Packets(10, 1200, 700, 'a');
    auto b = Packets(1, 500, 500, 'b');
    auto c = Packets(30, 1300, 1300, 'c');
    std::string ja = Join(a), jb = Join(b), jc = Join(c);
    std::vector<OutDatagram> dgs = {
        {&*remote, nullptr, reinterpret_cast<const uint8_t*>(ja.data()), ja.size(), 1200},
        {&*remote, nullptr, reinterpret_cast<const uint8_t*>(jb.data()), jb.size(), 0},
        {&*remote, nullptr, reinterpret_cast<const uint8_t*>(jc.data()), jc.size(), 1300},
    };
    size_t partial = 99;
    EXPECT_EQ(tx.SendMany(dgs, partial), dgs.size());
    EXPECT_EQ(partial, 0u);
    EXPECT_EQ(tx.gso(), !tc.refuse_gso);

    std::vector<std::string> want = a;
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(rx->Take(want.size()), want);

    // Once off, it stays off, and single sends still go out whole.
    std::string more = Join(Packets(5, 1200, 1200, 'd'));
    EXPECT_EQ(tx.Send(*remote, nullptr,
                      std::span(reinterpret_cast<const uint8_t*>(more.data()), more.size()),
                      1200),
              more.size());
    EXPECT_EQ(tx.gso(), !tc.refuse_gso);
    EXPECT_EQ(Join(rx->Take(5)), more);
  }
}

TEST(UdpTest, OneBatchReachesSeveralPeersEachInOrder) {
  std::vector<std::unique_ptr<Receiver>> rxs;
  std::vector<Addr> addrs;
  for (int i = 0; i < 3; ++i) {
    rxs.push_back(NewReceiver());
    auto a = ResolveUDP(rxs.back()->Addr(), false);
    ASSERT_TRUE(a);
    addrs.push_back(*a);
  }
  // A listener's socket: unconnected, sending to whoever.
  auto any = ResolveUDP("127.0.0.1:0", true);
  ASSERT_TRUE(any);
  auto fd = OpenListenSocket(*any);
  ASSERT_TRUE(fd);
  UdpSocket tx(*fd, true);
  // More datagrams than one system call takes (64), interleaved between the peers.
  std::vector<std::string> bodies;
  std::vector<std::vector<std::string>> want(3);
  for (int i = 0; i < 150; ++i) {
    auto pk = Packets(1 + i % 4, 1100, 1100, static_cast<char>('A' + i % 3));
    pk[0][1] = static_cast<char>(i);
    want[i % 3].insert(want[i % 3].end(), pk.begin(), pk.end());
    bodies.push_back(Join(pk));
  }
  std::vector<OutDatagram> dgs;
  for (int i = 0; i < 150; ++i) {
    dgs.push_back(OutDatagram{&addrs[i % 3], &tx.bound(),
                              reinterpret_cast<const uint8_t*>(bodies[i].data()),
                              bodies[i].size(), 1100});
  }
  size_t partial = 0;
  ASSERT_EQ(tx.SendMany(dgs, partial), dgs.size());
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    auto got = rxs[r]->Take(want[r].size());
    ASSERT_EQ(got.size(), want[r].size());
    EXPECT_EQ(got, want[r]);
  }
}

TEST(UdpTest, LoopbackAddressesAreTheHostsOwn) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:1", true},          {"127.3.4.5:1", true},
      {"[::1]:1", true},              {"[::ffff:127.0.0.1]:1", true},
      {"128.0.0.1:1", false},         {"10.0.0.1:1", false},
      {"192.0.2.2:1", false},         {"[::ffff:10.0.0.1]:1", false},
      {"[::2]:1", false},             {"[fe80::1]:1", false},
      {"[2001:db8::127]:1", false},   {"0.0.0.0:1", false},
  };
  for (const Case& c : cases) {
    auto a = ResolveUDP(c.addr, false);
    ASSERT_TRUE(a) << c.addr << ": " << a.error().Text();
    EXPECT_EQ(IsLoopback(*a), c.loopback) << c.addr;
  }
}

TEST(UdpTest, LoopbackPayloadFollowsTheDevicesMtu) {
  std::ifstream f("/sys/class/net/lo/mtu");
  size_t mtu = 0;
  ASSERT_TRUE(f >> mtu) << "no loopback device";
  auto r = NewReceiver();
  // The larger headers (IPv6 and UDP) off the device's MTU, within the IP length limit.
  EXPECT_EQ(LoopbackMaxPayload(r->sock.fd()), std::min<size_t>(mtu, 65535) - 48);
  // A payload of that size crosses loopback in one piece.
  auto to = ResolveUDP(r->Addr(), false);
  ASSERT_TRUE(to);
  auto fd = OpenDialSocket(*to);
  ASSERT_TRUE(fd) << fd.error().Text();
  UdpSocket s(*fd, false);
  std::string big(std::min<size_t>(LoopbackMaxPayload(s.fd()), 60000), 'L');
  EXPECT_EQ(s.Send(*to, nullptr, std::span(reinterpret_cast<const uint8_t*>(big.data()),
                                           big.size()), 0),
            big.size());
  auto got = r->Take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], big);
}

}  // namespace
}  // namespace tarno::transport::detail
