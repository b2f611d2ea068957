/*
 * Extracts the granted address from a raw frame: ParseACK checks headers, then decodes the
 * payload, and Lease adds the direction and client checks.
 */
#include "internal/agent/netsnoop/parse.h"

#include <algorithm>

namespace tarno::agent::netsnoop {

std::optional<Ack> ParseACK(std::span<const uint8_t> f) {
  constexpr size_t kEth = 14;
  // 42 is 14 + 20 + 8, the smallest headers, so the fixed offsets below, up to 23, are readable.
  if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x00) return std::nullopt;
  if ((f[kEth] >> 4) != 4) return std::nullopt;
  const size_t ihl = size_t{4} * (f[kEth] & 0x0f);
  // With options the ports move: a 60-byte header needs 14 + 60 + 8 = 82 bytes.
  if (ihl < 20 || f.size() - kEth < ihl + 8 || f[23] != 17) return std::nullopt;
  const size_t udp = kEth + ihl;
  const unsigned sport = (f[udp] << 8) | f[udp + 1];
  const unsigned dport = (f[udp + 2] << 8) | f[udp + 3];
  if (sport != 67 || dport != 68) return std::nullopt;
  auto msg = dhcp::Decode(f.subspan(udp + 8));
  if (!msg || msg->op != dhcp::kBootReply || msg->Type() != dhcp::MessageType::kAck) {
    return std::nullopt;
  }
  if (msg->yiaddr == dhcp::IPv4{}) return std::nullopt;
  return Ack{msg->ClientHWAddr(), msg->yiaddr};
}

std::optional<std::string> Lease(uint8_t pkttype, std::span<const uint8_t> frame,
                                 std::span<const uint8_t> wanted) {
  if (pkttype != PACKET_OUTGOING) return std::nullopt;
  auto ack = ParseACK(frame);
  if (!ack || !std::ranges::equal(ack->chaddr, wanted)) return std::nullopt;
  return ipalloc::Format(ack->yiaddr);
}

}  // namespace tarno::agent::netsnoop
