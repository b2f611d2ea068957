/*
 * Checks the snooper's parts on frames built in memory. The assembled filter runs in a small BPF
 * interpreter, and similar frames go to ParseACK and Lease, most of them a good ACK with one
 * change. The filter passes replies of other types too, and ParseACK narrows them to ACKs, so an
 * offer is accepted in one table and refused in the other. Listen is tried only with arguments it
 * refuses before opening a socket.
 */
#include <gtest/gtest.h>

#include "internal/agent/dhcp/frame_testutil.h"
#include "internal/agent/netsnoop/filter.h"
#include "internal/agent/netsnoop/netsnoop.h"
#include "internal/agent/netsnoop/parse.h"

namespace tarno::agent::netsnoop {
namespace {

using dhcp::HardwareAddr;
using dhcp::IPv4;
using dhcp::MessageType;
namespace tu = dhcp::testutil;

const HardwareAddr kGuest = {0x56, 0x91, 0xb8, 0x80, 0x4f, 0x5a};
// Differs from kGuest in the last byte only, so a comparison that stops early would be caught.
const HardwareAddr kOther = {0x56, 0x91, 0xb8, 0x80, 0x4f, 0x5b};
const HardwareAddr kServerMac = {0x02, 0, 0, 0, 0, 0x67};
const IPv4 kServerIP = {192, 168, 77, 1};

std::vector<uint8_t> AckFrame(const HardwareAddr& mac = kGuest, IPv4 yiaddr = {192, 168, 77, 50}) {
  return tu::ServerFrame(tu::Reply(MessageType::kAck, mac, yiaddr), kServerIP, kServerMac);
}

// The edit runs after the good defaults are set and before the frame is built, so a case states
// only how it deviates.
std::vector<uint8_t> WithFrameSpec(const dhcp::Message& m, const std::function<void(tu::UDPFrameSpec&)>& edit) {
  tu::UDPFrameSpec s;
  s.src_mac = kServerMac;
  s.src_ip = kServerIP;
  s.sport = 67;
  s.dport = 68;
  edit(s);
  return tu::UDPFrame(s, dhcp::Encode(m));
}

std::vector<uint8_t> Cut(std::vector<uint8_t> f, size_t n) {
  f.resize(n);
  return f;
}

// An 802.1Q tag between the MAC addresses and the EtherType.
std::vector<uint8_t> Tagged(std::vector<uint8_t> f) {
  // The two MAC addresses fill bytes 0 to 11, so bytes 12 and 13 now read 0x8100 and the IPv4
  // EtherType moves to offset 16.
  f.insert(f.begin() + 12, {0x81, 0x00, 0x00, 0x05});
  return f;
}

// The classic BPF machine, for the instructions the filter uses; out-of-range loads end the
// program with 0 as the kernel does.
uint32_t RunFilter(std::span<const sock_filter> prog, std::span<const uint8_t> pkt) {
  uint32_t a = 0, x = 0;
  auto load = [&](uint32_t at, uint32_t size, uint32_t& out) {
    if (at + size > pkt.size()) return false;
    out = 0;
    // Bytes join in network order: 0x08 and 0x00 give 0x0800, the value the filter compares with.
    for (uint32_t i = 0; i < size; ++i) out = out << 8 | pkt[at + i];
    return true;
  };
  for (size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& in = prog[pc];
    switch (in.code) {
      case BPF_LD | BPF_H | BPF_ABS: if (!load(in.k, 2, a)) return 0; break;
      case BPF_LD | BPF_B | BPF_ABS: if (!load(in.k, 1, a)) return 0; break;
      case BPF_LD | BPF_H | BPF_IND: if (!load(x + in.k, 2, a)) return 0; break;
      case BPF_LDX | BPF_B | BPF_MSH: {
        uint32_t b;
        if (!load(in.k, 1, b)) return 0;
        // The low four bits count 32-bit words: 0x45 gives 20 bytes, and 0x47, with two option
        // words, gives 28.
        x = 4 * (b & 0xf);
        break;
      }
      // The offsets are relative to the next instruction, and the loop's own increment supplies
      // that one: jf 10 at instruction 1 leads to 1 + 10 + 1 = 12.
      case BPF_JMP | BPF_JEQ | BPF_K: pc += (a == in.k) ? in.jt : in.jf; break;
      case BPF_JMP | BPF_JSET | BPF_K: pc += (a & in.k) ? in.jt : in.jf; break;
      case BPF_RET | BPF_K: return in.k;
      // An instruction this machine lacks fails the test, so a change to the filter cannot pass
      // unmodelled.
      default: ADD_FAILURE() << "instruction " << in.code << " not modelled"; return 0;
    }
  }
  ADD_FAILURE() << "ran off the end";
  return 0;
}

TEST(Filter, PassesDHCPRepliesOnly) {
  ASSERT_TRUE(CheckFilter());
  const dhcp::Message ack = tu::Reply(MessageType::kAck, kGuest, {192, 168, 77, 50});
  // The fragment rows differ in one bit: 0x2000 has only the more-fragments flag, and 0x2000 &
  // 0x1fff is 0, so it passes; 0x2001 leaves offset 1 and is dropped. Later fragments carry no UDP
  // header to read ports from.
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    // The filter's return value: how many bytes of the frame to keep at most, 0 to drop it.
    uint32_t want;
  } cases[] = {
      {"ack", AckFrame(), kSnaplen},
      {"offer", tu::ServerFrame(tu::Reply(MessageType::kOffer, kGuest, {192, 168, 77, 50}), kServerIP, kServerMac), kSnaplen},
      {"ip options", WithFrameSpec(ack, [](auto& s) { s.ip_option_words = 2; }), kSnaplen},
      {"first fragment", WithFrameSpec(ack, [](auto& s) { s.frag = 0x2000; }), kSnaplen},
      {"later fragment", WithFrameSpec(ack, [](auto& s) { s.frag = 0x2001; }), 0},
      {"tcp", WithFrameSpec(ack, [](auto& s) { s.protocol = 6; }), 0},
      {"client to server", tu::ClientFrame(ack), 0},
      {"from 67 to 1068", WithFrameSpec(ack, [](auto& s) { s.dport = 1068; }), 0},
      {"802.1Q", Tagged(AckFrame()), 0},
      {"runt", Cut(AckFrame(), 20), 0},
  };
  // The 20-byte runt still has its EtherType at 12, but the load of byte 23 is past the end and
  // yields 0.
  for (const Case& c : cases) {
    EXPECT_EQ(RunFilter(kRawDHCPReplyFilter.prog, c.frame), c.want) << c.name;
  }
}

TEST(Filter, AssemblerRefusesBrokenPrograms) {
  struct Case {
    std::string name;
    // Three instructions, so 2 is the last valid target and 3 is already beyond the end. A target
    // left out stays -1.
    std::array<Insn, 3> prog;
    std::string err;
  } cases[] = {
      {"no return at the end", {{{BPF_LD | BPF_H | BPF_ABS, 12}, {BPF_RET | BPF_K, 0}, {BPF_LD | BPF_B | BPF_ABS, 1}}},
       "the program does not end in a return"},
      {"backward jump", {{{BPF_LD | BPF_H | BPF_ABS, 12}, {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 2}, {BPF_RET | BPF_K, 0}}},
       "a jump target that is not ahead within the program"},
      {"beyond the end", {{{BPF_LD | BPF_H | BPF_ABS, 12}, {BPF_JMP | BPF_JEQ | BPF_K, 1, 2, 3}, {BPF_RET | BPF_K, 0}}},
       "a jump target that is not ahead within the program"},
      {"one target", {{{BPF_LD | BPF_H | BPF_ABS, 12}, {BPF_JMP | BPF_JEQ | BPF_K, 1, 2}, {BPF_RET | BPF_K, 0}}},
       "a jump without both targets, or targets on another instruction"},
      {"target on a load", {{{BPF_LD | BPF_H | BPF_ABS, 12, 2, 2}, {BPF_RET | BPF_K, 1}, {BPF_RET | BPF_K, 0}}},
       "a jump without both targets, or targets on another instruction"},
  };
  // Called on run-time values, so a refused program comes back with err set instead of stopping
  // the build.
  for (const Case& c : cases) EXPECT_EQ(Assemble(c.prog).err, c.err) << c.name;
  // The real program's relative jumps, as the kernel reads them.
  EXPECT_EQ(kRawDHCPReplyFilter.prog[1].jf, 10);
  // The relative jump is the target less the instruction's own number less one: 12 - 5 - 1 = 6
  // here, 12 - 10 - 1 = 1 below.
  EXPECT_EQ(kRawDHCPReplyFilter.prog[5].jt, 6);
  EXPECT_EQ(kRawDHCPReplyFilter.prog[10].jf, 1);
}

TEST(ParseACK, AcceptsOnlyAnUntaggedNonZeroAck) {
  const dhcp::Message ack = tu::Reply(MessageType::kAck, kGuest, {192, 168, 77, 50});
  // The 42-byte cut holds exactly the smallest headers, 14 + 20 + 8, and so reaches the decoder
  // with an empty payload; 41 bytes fail the first length check. First IP byte 0x65 keeps a good
  // length and spoils only the version, 0x44 claims 16 bytes, and 0x4f claims 60 where only 46
  // follow the Ethernet header.
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    bool ok;
  } cases[] = {
      {"ack", AckFrame(), true},
      {"ack behind IP options", WithFrameSpec(ack, [](auto& s) { s.ip_option_words = 10; }), true},
      {"offer", tu::ServerFrame(tu::Reply(MessageType::kOffer, kGuest, {192, 168, 77, 50}), kServerIP, kServerMac), false},
      {"nak", tu::ServerFrame(tu::Reply(MessageType::kNak, kGuest, {192, 168, 77, 50}), kServerIP, kServerMac), false},
      {"yiaddr 0", AckFrame(kGuest, {0, 0, 0, 0}), false},
      {"802.1Q", Tagged(AckFrame()), false},
      {"client's request", [&] { auto m = ack; m.op = dhcp::kBootRequest; return WithFrameSpec(m, [](auto&) {}); }(), false},
      {"41 bytes", Cut(AckFrame(), 41), false},
      {"42 bytes", Cut(AckFrame(), 42), false},
      {"cut in the DHCP header", Cut(AckFrame(), 200), false},
      {"IP version 6", [] { auto f = AckFrame(); f[14] = 0x65; return f; }(), false},
      {"header length 16", [] { auto f = AckFrame(); f[14] = 0x44; return f; }(), false},
      {"header longer than the frame", [] { auto f = AckFrame(); f.resize(60); f[14] = 0x4f; return f; }(), false},
      {"udp", WithFrameSpec(ack, [](auto& s) { s.protocol = 6; }), false},
      {"wrong source port", WithFrameSpec(ack, [](auto& s) { s.sport = 1067; }), false},
      {"wrong destination port", WithFrameSpec(ack, [](auto& s) { s.dport = 67; }), false},
  };
  for (const Case& c : cases) {
    auto got = ParseACK(c.frame);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(got->chaddr, kGuest) << c.name;
      EXPECT_EQ(got->yiaddr, (IPv4{192, 168, 77, 50})) << c.name;
    }
  }
}

TEST(Lease, OutgoingAckForTheWantedMACOnly) {
  struct Case {
    std::string name;
    // The direction as the host sees it: PACKET_OUTGOING goes to the guest, while the HOST and
    // BROADCAST rows hold the same ACK coming from the guest, which must not count as a lease.
    uint8_t pkttype;
    std::vector<uint8_t> frame;
    std::optional<std::string> want;
  } cases[] = {
      {"outgoing ack", PACKET_OUTGOING, AckFrame(), "192.168.77.50"},
      {"ack for another MAC", PACKET_OUTGOING, AckFrame(kOther), std::nullopt},
      {"ack the guest sends", PACKET_HOST, AckFrame(), std::nullopt},
      {"ack the guest broadcasts", PACKET_BROADCAST, AckFrame(), std::nullopt},
      {"outgoing offer", PACKET_OUTGOING,
       tu::ServerFrame(tu::Reply(MessageType::kOffer, kGuest, {192, 168, 77, 50}), kServerIP, kServerMac), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Lease(c.pkttype, c.frame, kGuest), c.want) << c.name;
  // The client hardware address must match byte for byte, length included.
  auto long_hw = tu::Reply(MessageType::kAck, kGuest, {192, 168, 77, 50});
  // One more than the guest's six bytes, so comparing only the first six would wrongly match.
  long_hw.hlen = 7;
  EXPECT_EQ(Lease(PACKET_OUTGOING, tu::ServerFrame(long_hw, kServerIP, kServerMac), kGuest), std::nullopt);
}

TEST(Listen, RefusesWhatItCannotWatch) {
  // The MAC is checked before the interface is looked up.
  auto no_mac = Listen(base::Context::Background(), "lo", {}, [](const std::string&) {}, [](const base::Error&) {});
  ASSERT_FALSE(no_mac);
  EXPECT_EQ(no_mac.error().Text(), "snoop lo: no MAC to watch for");
  auto no_if = Listen(base::Context::Background(), "nosuch0", kGuest, [](const std::string&) {}, [](const base::Error&) {});
  ASSERT_FALSE(no_if);
  EXPECT_EQ(no_if.error().Text(), "snoop nosuch0: if_nametoindex: No such device");
}

}  // namespace
}  // namespace tarno::agent::netsnoop
