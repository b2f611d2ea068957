// IP addresses and prefixes as the store checks and allocates them (package-private).
//
// Parsing is strict: dotted-decimal IPv4 without leading zeros, IPv6 in any RFC 4291 form
// (an IPv4-mapped address stays IPv6), and for prefixes a decimal length without leading
// zeros. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::server::store {

struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // v4: the first four
  std::string zone;                 // IPv6 only, without the "%"

  // The IPv4 address as a number (v4 only).
  uint32_t V4() const {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           bytes[3];
  }
  // An IPv4-mapped IPv6 address as IPv4; anything else unchanged.
  IPAddr Unmap() const;
};

struct IPPrefix {
  IPAddr addr;  // as written; need not be the network address
  int bits = 0;

  // "address/bits", canonical.
  std::string Text() const;
};

// An address, IPv6 with an optional non-empty "%zone".
base::Result<IPAddr> parseAddr(std::string_view text);
// "address/bits"; no zone.
base::Result<IPPrefix> parsePrefix(std::string_view text);

}  // namespace tarno::server::store
