// Reading a DHCP ACK out of an Ethernet frame seen on a tap.
//
// Frames come from a guest's network and are hostile: every offset is checked against the
// frame's length, and the DHCP payload goes through the shared codec. The IP total length
// and UDP length fields are not consulted; the payload runs to the end of the frame.
//
// Thread-safety: pure functions.
#pragma once

#include <linux/if_packet.h>

#include <optional>
#include <span>
#include <string>

#include "internal/agent/dhcp/message.h"

namespace tarno::agent::netsnoop {

struct Ack {
  dhcp::HardwareAddr chaddr;
  dhcp::IPv4 yiaddr{};
};

// The client hardware address and granted address of a frame that is an untagged IPv4 UDP
// datagram from port 67 to port 68 holding a BOOTREPLY of type DHCPACK with a non-zero
// yiaddr; nullopt for every other frame.
std::optional<Ack> ParseACK(std::span<const uint8_t> frame);

// The address granted to `wanted` when `frame` is such an ACK for it that the host sends out
// through the tap, towards the guest (packet type PACKET_OUTGOING); dotted text.
std::optional<std::string> Lease(uint8_t pkttype, std::span<const uint8_t> frame,
                                 std::span<const uint8_t> wanted);

}  // namespace tarno::agent::netsnoop
