// Ethernet frames around DHCP messages, for tests that play a guest or a foreign server:
// the snooper's parser, frames written into a tap, the fuzz corpus.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/agent/dhcp/message.h"

namespace tarno::agent::dhcp::testutil {

struct UDPFrameSpec {
  HardwareAddr src_mac = {0x02, 0, 0, 0, 0, 1};
  HardwareAddr dst_mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  IPv4 src_ip{};
  IPv4 dst_ip = {255, 255, 255, 255};
  uint16_t sport = 68;
  uint16_t dport = 67;
  int ip_option_words = 0;  // extra 4-byte words of IP options (header length > 20)
  uint16_t frag = 0;        // IP flags and fragment offset
  uint8_t protocol = 17;
};

// An untagged IPv4 frame with a correct header checksum and UDP checksum 0 (none).
std::vector<uint8_t> UDPFrame(const UDPFrameSpec& spec, std::span<const uint8_t> payload);

// A client's message, from its hardware address and 0.0.0.0:68 to 255.255.255.255:67; and a
// server's, from `server_ip`:67 to 255.255.255.255:68.
std::vector<uint8_t> ClientFrame(const Message& m);
std::vector<uint8_t> ServerFrame(const Message& m, const IPv4& server_ip, const HardwareAddr& server_mac);

// A BOOTREPLY of `type` granting `yiaddr` to `mac`.
Message Reply(MessageType type, const HardwareAddr& mac, const IPv4& yiaddr, uint32_t xid = 7);

}  // namespace tarno::agent::dhcp::testutil
