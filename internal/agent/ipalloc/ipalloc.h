// Guest address allocation: the IPv4 address and prefix values of the guest subnet and the
// choice of the lowest free address in it.
//
// The guest subnet is one IPv4 prefix; its network address + 1 is the gateway on the host
// bridge, its broadcast address is never handed out, and every other address is a guest's.
// Alloc is a pure function: the caller (the DHCP server's reservation table) holds the list
// of addresses in use and the lock that makes a choice and its recording one step.
//
// Thread-safety: everything here is a pure function of its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarno::agent::ipalloc {

// An IPv4 address in network byte order.
using IPv4 = std::array<uint8_t, 4>;

// Dotted text, "10.77.1.2".
std::string Format(const IPv4& ip);

// Parses dotted IPv4 text, or the IPv4-mapped IPv6 form ("::ffff:10.77.1.2"), which counts
// as the IPv4 address it holds. Any other text, IPv6 addresses included: nullopt.
std::optional<IPv4> ParseIPv4(std::string_view text);

// An IPv4 prefix as written: the address keeps its host bits (10.77.1.7/24 stays that);
// Network() clears them.
struct Prefix {
  IPv4 addr{};
  int bits = 0;  // 0..32

  IPv4 Network() const;
  // The network with every host bit set; for a /32 the network address itself.
  IPv4 Broadcast() const;
  // The prefix length as a 4-byte mask, 255.255.255.0 for /24.
  IPv4 Mask() const;
  // Network address + 1, the bridge's own address.
  IPv4 Gateway() const;
  bool Contains(const IPv4& ip) const;
  // "10.77.1.0/24": the network, not the address as written.
  std::string NetworkText() const;
};

// Parses "<address>/<bits>". Text that is no prefix fails with `invalid prefix "<text>": ...`;
// a prefix of another family (IPv6, the IPv4-mapped form too) with
// "bridge CIDR must be IPv4, got <text>".
base::Result<Prefix> ParsePrefix(std::string_view text);

// The lowest address of `cidr` from network + 2 upwards that is not the broadcast address
// and whose dotted text is not in `used`, as dotted text. Entries of `used` outside the
// prefix change nothing. Errors: those of ParsePrefix, and "no free IP in <cidr>" (the text
// as given) when every candidate is taken: a /31 or /32 has none, a /30 one.
base::Result<std::string> Alloc(std::string_view cidr, const std::vector<std::string>& used);

}  // namespace tarno::agent::ipalloc
