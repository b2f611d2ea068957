/*
 * Builds byte-exact test frames by appending the Ethernet, IPv4 and UDP headers and then the
 * payload to one vector. ClientFrame and ServerFrame encode a Message and pass it through
 * UDPFrame, setting only the addresses and ports that differ from the spec's defaults, while Reply
 * makes a server message that such a frame can carry.
 */
#include "internal/agent/dhcp/frame_testutil.h"

namespace tarno::agent::dhcp::testutil {

std::vector<uint8_t> UDPFrame(const UDPFrameSpec& s, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f;
  f.insert(f.end(), s.dst_mac.begin(), s.dst_mac.end());
  f.insert(f.end(), s.src_mac.begin(), s.src_mac.end());
  f.insert(f.end(), {0x08, 0x00});
  // One option word gives ihl 24 and a first header byte of 0x46. The length field has four bits,
  // so ip_option_words must stay within 0 to 10; 11 would spill into the version.
  const size_t ihl = 20 + 4 * static_cast<size_t>(s.ip_option_words);
  const size_t total = ihl + 8 + payload.size();
  const size_t ip = f.size();
  f.insert(f.end(), {static_cast<uint8_t>(0x40 | (ihl / 4)), 0, static_cast<uint8_t>(total >> 8),
                     static_cast<uint8_t>(total), 0, 1, static_cast<uint8_t>(s.frag >> 8),
                     static_cast<uint8_t>(s.frag), 64, s.protocol, 0, 0});
  f.insert(f.end(), s.src_ip.begin(), s.src_ip.end());
  f.insert(f.end(), s.dst_ip.begin(), s.dst_ip.end());
  for (int i = 0; i < s.ip_option_words; ++i) f.insert(f.end(), {1, 1, 1, 1});  // NOPs
  uint32_t sum = 0;
  // The checksum field is still zero here, as the sum requires. ihl is a multiple of 4, so f[i +
  // 1] stays inside the header.
  for (size_t i = ip; i < ip + ihl; i += 2) sum += (f[i] << 8) | f[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  f[ip + 10] = static_cast<uint8_t>(~sum >> 8);
  f[ip + 11] = static_cast<uint8_t>(~sum);
  const size_t udp_len = 8 + payload.size();
  f.insert(f.end(), {static_cast<uint8_t>(s.sport >> 8), static_cast<uint8_t>(s.sport),
                     static_cast<uint8_t>(s.dport >> 8), static_cast<uint8_t>(s.dport),
                     static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len), 0, 0});
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::vector<uint8_t> ClientFrame(const Message& m) {
  UDPFrameSpec s;
  s.src_mac = m.ClientHWAddr();
  return UDPFrame(s, Encode(m));
}

std::vector<uint8_t> ServerFrame(const Message& m, const IPv4& server_ip, const HardwareAddr& server_mac) {
  UDPFrameSpec s;
  s.src_mac = server_mac;
  s.src_ip = server_ip;
  s.sport = 67;
  s.dport = 68;
  return UDPFrame(s, Encode(m));
}

Message Reply(MessageType type, const HardwareAddr& mac, const IPv4& yiaddr, uint32_t xid) {
  Message m;
  m.op = kBootReply;
  m.xid = xid;
  m.yiaddr = yiaddr;
  m.SetClientHWAddr(mac);
  m.SetType(type);
  m.SetIPv4Option(kOptServerID, {192, 168, 77, 1});
  return m;
}

}  // namespace tarno::agent::dhcp::testutil
