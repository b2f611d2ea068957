// DHCPv4 messages (RFC 2131) with their options (RFC 2132): the one codec of the agent,
// used by the DHCP server on the guest bridge and by the address snooper of named networks.
//
// Every datagram is hostile: Decode bounds every length by the bytes it was given, reads
// nothing past their end and keeps no reference into them.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/ipalloc/ipalloc.h"
#include "internal/base/error.h"

namespace tarno::agent::dhcp {

using ipalloc::IPv4;
// A client hardware address; six bytes for Ethernet.
using HardwareAddr = std::vector<uint8_t>;

inline constexpr uint8_t kBootRequest = 1;
inline constexpr uint8_t kBootReply = 2;

// Values of option 53.
enum class MessageType : uint8_t {
  kDiscover = 1,
  kOffer = 2,
  kRequest = 3,
  kDecline = 4,
  kAck = 5,
  kNak = 6,
  kRelease = 7,
  kInform = 8,
};

// Option codes the agent reads or writes.
inline constexpr uint8_t kOptPad = 0;
inline constexpr uint8_t kOptSubnetMask = 1;
inline constexpr uint8_t kOptRouter = 3;
inline constexpr uint8_t kOptDNS = 6;
inline constexpr uint8_t kOptRequestedIP = 50;
inline constexpr uint8_t kOptLeaseTime = 51;
inline constexpr uint8_t kOptMessageType = 53;
inline constexpr uint8_t kOptServerID = 54;
inline constexpr uint8_t kOptClientID = 61;
inline constexpr uint8_t kOptRelayAgentInfo = 82;
inline constexpr uint8_t kOptEnd = 255;

// Size of the fixed header and the magic cookie; the options follow.
inline constexpr size_t kFixedSize = 240;
// Encode pads every message to this size, the smallest a BOOTP relay must accept.
inline constexpr size_t kMinEncodedSize = 300;

struct Message {
  uint8_t op = kBootRequest;
  uint8_t htype = 1;  // Ethernet
  uint8_t hlen = 6;   // 0..16
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;
  IPv4 ciaddr{};
  IPv4 yiaddr{};
  IPv4 siaddr{};
  IPv4 giaddr{};
  std::array<uint8_t, 16> chaddr{};
  std::array<uint8_t, 64> sname{};
  std::array<uint8_t, 128> file{};
  // Every option but pad and end, by code. A code that occurs more than once in a datagram
  // holds its parts joined in order (RFC 3396).
  std::map<uint8_t, std::vector<uint8_t>> options;

  // The first hlen bytes of chaddr.
  HardwareAddr ClientHWAddr() const;
  void SetClientHWAddr(std::span<const uint8_t> hw);  // at most 16 bytes are kept
  // Option 53 when it holds exactly one byte.
  std::optional<MessageType> Type() const;
  void SetType(MessageType t) { options[kOptMessageType] = {static_cast<uint8_t>(t)}; }
  void SetIPv4Option(uint8_t code, const IPv4& ip) { options[code] = {ip.begin(), ip.end()}; }
  // An option of exactly four bytes as an address.
  std::optional<IPv4> IPv4Option(uint8_t code) const;

  bool operator==(const Message&) const = default;
};

// Decodes one datagram. Errors: "dhcp message too short: N bytes", "dhcp message has no
// magic cookie", "dhcp hardware address length N exceeds 16", "dhcp option C runs past the
// end of the message". Bytes after the end option are ignored; a missing end option is
// accepted. Option overloading (52) is not honoured: sname and file stay plain fields.
base::Result<Message> Decode(std::span<const uint8_t> data);

// The wire form: options in ascending order of their codes except that 82 comes last, each
// split into parts of at most 255 bytes, then the end option, then zero bytes up to
// kMinEncodedSize. Decode(Encode(m)) == m for every m whose hlen is at most 16.
std::vector<uint8_t> Encode(const Message& m);

// The key of a hardware address: two lowercase hex digits per byte joined by ':',
// "52:54:00:0a:1b:2c".
std::string Key(std::span<const uint8_t> hw);

// Parses six bytes written as Key writes them (either case).
std::optional<HardwareAddr> ParseMAC(std::string_view text);

}  // namespace tarno::agent::dhcp
