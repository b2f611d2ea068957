/*
 * Checks the server's reservation table and its reply building in memory, without ever calling
 * Start, so no bridge or socket is needed. The Reserve tests follow addresses as they are handed
 * out, freed, replaced and exhausted, also from several threads at once. The BuildReply tests
 * first set a reservation, then pass in a request built by a shared helper and inspect the
 * returned message, where an empty result means that the client gets no answer.
 */
#include "internal/agent/dhcp/server.h"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace tarno::agent::dhcp {
namespace {

using namespace std::chrono_literals;

// Only the low 16 bits of n reach the address, so values are distinct below 65536. The largest
// used here is 1599, which ends in 06:3f.
HardwareAddr Mac(int n) { return {0x52, 0x54, 0x00, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }

std::unique_ptr<Server> NewTestServer(std::string cidr = "10.77.1.0/24") {
  return std::make_unique<Server>("tarno0", std::move(cidr), IPv4{10, 77, 1, 1},
                                  IPv4{255, 255, 255, 0},
                                  std::vector<IPv4>{{1, 1, 1, 1}, {9, 9, 9, 9}}, 12h);
}

// Fills in fields that a reply has to echo, such as xid, flags and giaddr, next to ones it must
// not take over, such as secs, hops and ciaddr. A reply that copied too much or too little then
// differs from the expected one.
Message Request(MessageType type, const HardwareAddr& mac) {
  Message m;
  m.xid = 0xabcdef01;
  m.secs = 9;
  m.hops = 1;
  m.flags = 0x8000;
  m.ciaddr = {10, 77, 1, 99};
  m.giaddr = {192, 0, 2, 9};
  m.SetClientHWAddr(mac);
  m.SetType(type);
  m.SetIPv4Option(kOptRequestedIP, {10, 77, 1, 200});  // names another address
  m.SetIPv4Option(kOptServerID, {10, 9, 9, 9});        // and another server
  return m;
}

TEST(Reserve, LowestFreeAndStable) {
  auto s = NewTestServer();
  EXPECT_EQ(s->Reserve(Mac(1)), (IPv4{10, 77, 1, 2}));
  EXPECT_EQ(s->Reserve(Mac(2)), (IPv4{10, 77, 1, 3}));
  EXPECT_EQ(s->Reserve(Mac(1)), (IPv4{10, 77, 1, 2}));  // nothing new allocated
  s->RemoveReservation(Mac(1));
  s->RemoveReservation(Mac(1));  // a missing one is no error
  EXPECT_FALSE(s->Lookup(Mac(1)));
  EXPECT_EQ(s->Reserve(Mac(3)), (IPv4{10, 77, 1, 2}));  // the freed address first again
  // A reservation outside the prefix is kept and answered, and never offered to others.
  s->SetReservation(Mac(4), {10, 99, 0, 2});
  EXPECT_EQ(s->Lookup(Mac(4)), (IPv4{10, 99, 0, 2}));
  // .2 went to Mac(3) and .3 still belongs to Mac(2), so .4 is the lowest free address.
  EXPECT_EQ(s->Reserve(Mac(5)), (IPv4{10, 77, 1, 4}));
  // SetReservation replaces.
  s->SetReservation(Mac(5), {10, 77, 1, 50});
  EXPECT_EQ(s->Lookup(Mac(5)), (IPv4{10, 77, 1, 50}));
}

TEST(Reserve, ExhaustedPrefixRecordsNothing) {
  // A /30 holds four addresses: .0 is the network, .1 the server and .3 the broadcast address,
  // which leaves .2 alone to give out.
  auto s = NewTestServer("10.77.1.0/30");
  EXPECT_EQ(s->Reserve(Mac(1)), (IPv4{10, 77, 1, 2}));
  auto second = s->Reserve(Mac(2));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "no free IP in 10.77.1.0/30");
  // A failed Reserve must not leave an entry behind, or the client would later be answered without
  // a valid address.
  EXPECT_FALSE(s->Lookup(Mac(2)));
}

TEST(Reserve, EightThreadsGetDistinctAddresses) {
  auto s = NewTestServer("10.77.0.0/16");
  constexpr int kThreads = 8, kEach = 200;
  // Sized up front, so each thread appends only to its own inner vector and the test itself needs
  // no lock.
  std::vector<std::vector<IPv4>> got(kThreads);
  {
    // The jthreads join when this block ends, which is what makes reading the results below free
    // of races.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // t * 200 + i gives every call a MAC of its own, from 0 to 1599.
          auto ip = s->Reserve(Mac(t * kEach + i));
          ASSERT_TRUE(ip);
          got[t].push_back(*ip);
        }
      });
    }
  }
  std::set<IPv4> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  // Lowest first, so together they fill .0.2 up to the last one without a gap.
  EXPECT_EQ(*all.begin(), (IPv4{10, 77, 0, 2}));
  // 1600 addresses starting at offset 2 end at offset 1601, which is 6 * 256 + 65, hence .6.65.
  EXPECT_EQ(*all.rbegin(), (IPv4{10, 77, 6, 65}));
}

TEST(BuildReply, AnswersReservedClientsOnly) {
  auto s = NewTestServer();
  s->SetReservation(Mac(1), {10, 77, 1, 7});
  struct Case {
    std::string name;
    Message req;
    std::optional<MessageType> want;
  } cases[] = {
      {"discover", Request(MessageType::kDiscover, Mac(1)), MessageType::kOffer},
      {"request for another address", Request(MessageType::kRequest, Mac(1)), MessageType::kAck},
      {"decline", Request(MessageType::kDecline, Mac(1)), std::nullopt},
      {"release", Request(MessageType::kRelease, Mac(1)), std::nullopt},
      {"inform", Request(MessageType::kInform, Mac(1)), std::nullopt},
      {"unknown type", [] { auto m = Request(MessageType::kDiscover, Mac(1)); m.options[kOptMessageType] = {42}; return m; }(), std::nullopt},
      {"no type", [] { auto m = Request(MessageType::kDiscover, Mac(1)); m.options.erase(kOptMessageType); return m; }(), std::nullopt},
      {"unreserved", Request(MessageType::kDiscover, Mac(2)), std::nullopt},
      {"a reply", [] { auto m = Request(MessageType::kRequest, Mac(1)); m.op = kBootReply; return m; }(), std::nullopt},
      // The key is the whole hardware address: a prefix of a reserved MAC is no match.
      {"short hlen", [] { auto m = Request(MessageType::kDiscover, Mac(1)); m.hlen = 5; return m; }(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = s->BuildReply(c.req);
    // Fatal on a mismatch, and checked before the reply's type is compared with the wanted one.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(r->Type(), c.want) << c.name;
    }
  }
}

TEST(BuildReply, CopiesTheRequestAndSetsTheOptions) {
  auto s = NewTestServer();
  s->SetReservation(Mac(1), {10, 77, 1, 7});
  Message req = Request(MessageType::kRequest, Mac(1));
  req.options[kOptClientID] = {1, 0x52, 0x54, 0, 0, 0, 1};
  req.options[kOptRelayAgentInfo] = {1, 2, 'a', 'b'};
  req.options[12] = {'h', 'o', 's', 't'};  // a host name is not copied
  req.sname[0] = 'x';
  auto r = s->BuildReply(req);
  ASSERT_TRUE(r);
  // The expected message starts from the defaults and is compared as a whole, so anything carried
  // over by mistake, such as secs, hops, ciaddr, sname or option 12, fails the test.
  Message want;
  want.op = kBootReply;
  want.htype = req.htype;
  want.hlen = 6;
  want.xid = 0xabcdef01;
  want.flags = 0x8000;
  want.giaddr = {192, 0, 2, 9};
  want.chaddr = req.chaddr;
  want.yiaddr = {10, 77, 1, 7};
  want.SetIPv4Option(kOptSubnetMask, {255, 255, 255, 0});
  want.SetIPv4Option(kOptRouter, {10, 77, 1, 1});
  want.options[kOptDNS] = {1, 1, 1, 1, 9, 9, 9, 9};
  // The lease time is a 32-bit big-endian number: 0xa8c0 = 168 * 256 + 192.
  want.options[kOptLeaseTime] = {0, 0, 0xa8, 0xc0};  // 43200 s
  want.SetType(MessageType::kAck);
  want.SetIPv4Option(kOptServerID, {10, 77, 1, 1});
  want.options[kOptClientID] = req.options[kOptClientID];
  want.options[kOptRelayAgentInfo] = req.options[kOptRelayAgentInfo];
  EXPECT_EQ(*r, want);
}

}  // namespace
}  // namespace tarno::agent::dhcp
