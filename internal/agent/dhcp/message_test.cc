/*
 * Pins the codec to a hand-written ACK in both directions, then probes the edges: split and empty
 * options, malformed lengths, padding, hlen and MAC text. GoldenAck and kGoldenAckHex describe the
 * same message, one as fields and one as bytes, so a change to either needs the matching change in
 * the other.
 */
#include "internal/agent/dhcp/message.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace tarno::agent::dhcp {
namespace {

std::vector<uint8_t> Hex(std::string text) {
  // Blanks only group the digits for the reader and are dropped before decoding. Bad hex marks the
  // test as failed and yields an empty vector, so the failed result is not dereferenced.
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  auto raw = base::HexDecode(text);
  EXPECT_TRUE(raw) << text;
  return raw ? std::vector<uint8_t>(raw->begin(), raw->end()) : std::vector<uint8_t>{};
}

std::string HexOf(std::span<const uint8_t> b) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// An ACK as the server sends it, every field and option set, written out byte by byte.
Message GoldenAck() {
  Message m;
  m.op = kBootReply;
  m.xid = 0x11223344;
  m.flags = 0x8000;
  m.yiaddr = {10, 77, 1, 2};
  m.SetClientHWAddr(*ParseMAC("52:54:00:0a:1b:2c"));
  m.SetIPv4Option(kOptSubnetMask, {255, 255, 255, 0});
  m.SetIPv4Option(kOptRouter, {10, 77, 1, 1});
  m.options[kOptDNS] = {1, 1, 1, 1, 9, 9, 9, 9};
  // 0xa8c0 is 43200 seconds, or twelve hours, in network byte order.
  m.options[kOptLeaseTime] = {0, 0, 0xa8, 0xc0};
  m.SetType(MessageType::kAck);
  m.SetIPv4Option(kOptServerID, {10, 77, 1, 1});
  m.options[kOptClientID] = {1, 0x52, 0x54, 0, 0x0a, 0x1b, 0x2c};
  m.options[kOptRelayAgentInfo] = {1, 4, 'e', 't', 'h', '0'};
  return m;
}

// The fixed part takes 240 bytes, the options with the end marker 55, and five zero bytes bring it
// to 300. The repeated '0' covers sname and file at two digits per byte.
const std::string kGoldenAckHex =
    "02010600 11223344 0000 8000 00000000 0a4d0102 00000000 00000000"
    "525400 0a1b2c 00000000000000000000" +
    std::string(2 * (64 + 128), '0') +
    "63825363"
    "0104ffffff00"
    "03040a4d0101"
    "06080101010109090909"
    "33040000a8c0"
    "350105"
    "36040a4d0101"
    "3d0701525400 0a1b2c"
    "5206010465746830"  // relay agent information last, after the higher code 61
    "ff"
    "0000000000";  // padded to 300 bytes

TEST(Codec, EncodesTheGoldenAck) {
  const std::vector<uint8_t> want = Hex(kGoldenAckHex);
  ASSERT_EQ(want.size(), kMinEncodedSize);
  EXPECT_EQ(HexOf(Encode(GoldenAck())), HexOf(want));
}

TEST(Codec, DecodesTheGoldenAck) {
  auto m = Decode(Hex(kGoldenAckHex));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, GoldenAck());
  EXPECT_EQ(m->Type(), MessageType::kAck);
  EXPECT_EQ(Key(m->ClientHWAddr()), "52:54:00:0a:1b:2c");
  EXPECT_EQ(m->IPv4Option(kOptServerID), (IPv4{10, 77, 1, 1}));
}

TEST(Codec, LongOptionsAreSplitAndJoined) {
  Message m;
  // One length byte cannot express 300, so parts of 255 and 45 are expected, while the empty
  // option must come back as an entry. The total of 547 bytes is above the minimum size, so no
  // padding is counted.
  m.options[kOptRelayAgentInfo] = std::vector<uint8_t>(300, 7);
  m.options[kOptClientID] = {};
  const std::vector<uint8_t> wire = Encode(m);
  // 240 + (61, 0) + (82, 255, ...) + (82, 45, ...) + end
  ASSERT_EQ(wire.size(), 240u + 2 + 257 + 47 + 1);
  EXPECT_EQ(wire[240], kOptClientID);
  EXPECT_EQ(wire[242], kOptRelayAgentInfo);
  EXPECT_EQ(wire[243], 255);
  EXPECT_EQ(wire[242 + 257], kOptRelayAgentInfo);
  EXPECT_EQ(wire[243 + 257], 45);
  auto back = Decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// Each damaged copy of ok trips one check, and comparing the exact text shows that it was the
// expected one. The option 53 case ends right after the code at offset 240; the option 54 case
// declares 4 bytes but supplies 3.
TEST(Codec, RefusesWhatIsNoMessage) {
  std::vector<uint8_t> ok = Encode(GoldenAck());
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::string err;
  } cases[] = {
      {"empty", {}, "dhcp message too short: 0 bytes"},
      {"header only", std::vector<uint8_t>(ok.begin(), ok.begin() + 239),
       "dhcp message too short: 239 bytes"},
      {"no cookie", [&] { auto d = ok; d[236] = 0; return d; }(), "dhcp message has no magic cookie"},
      {"hlen 17", [&] { auto d = ok; d[2] = 17; return d; }(),
       "dhcp hardware address length 17 exceeds 16"},
      // An option whose length byte is the last byte of the datagram.
      {"length byte only", [&] { auto d = std::vector<uint8_t>(ok.begin(), ok.begin() + 240); d.push_back(53); return d; }(),
       "dhcp option 53 runs past the end of the message"},
      {"value cut short", [&] { auto d = std::vector<uint8_t>(ok.begin(), ok.begin() + 240); d.insert(d.end(), {54, 4, 10, 77, 1}); return d; }(),
       "dhcp option 54 runs past the end of the message"},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.data);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.err) << c.name;
  }
}

TEST(Codec, PadsAndTrailingBytes) {
  std::vector<uint8_t> d = Encode(Message{});
  // Cutting to 240 drops the end option and the padding that Encode wrote, leaving the options
  // area empty for the bytes below.
  d.resize(240);
  // pad, pad, type DISCOVER, end, then bytes that would be a broken option.
  d.insert(d.end(), {0, 0, 53, 1, 1, 255, 54, 200});
  auto m = Decode(d);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Type(), MessageType::kDiscover);
  EXPECT_EQ(m->options.size(), 1u);
  // No end option at all is accepted as well.
  d.resize(245);
  EXPECT_TRUE(Decode(d));
}

TEST(Codec, HardwareAddressFollowsHlen) {
  Message m;
  m.SetClientHWAddr(*ParseMAC("52:54:00:0a:1b:2c"));
  m.hlen = 0;
  EXPECT_EQ(Key(m.ClientHWAddr()), "");
  // The ten bytes after the MAC are zeros left by SetClientHWAddr, and they now count as part of
  // the address.
  m.hlen = 16;
  EXPECT_EQ(m.ClientHWAddr().size(), 16u);
}

TEST(MAC, ParseAndKey) {
  EXPECT_EQ(Key(*ParseMAC("52:54:00:0A:1b:2C")), "52:54:00:0a:1b:2c");
  // The first three have the wrong length; the last two have 17 characters and fail on the
  // separator and on the digit 'g'.
  for (const char* bad : {"", "52:54:00:0a:1b", "52:54:00:0a:1b:2c:", "52-54-00-0a-1b-2c", "52:54:00:0a:1b:2g"}) {
    EXPECT_FALSE(ParseMAC(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarno::agent::dhcp
