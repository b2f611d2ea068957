/*
 * Converts IPv4 addresses between text, four bytes and a 32-bit number, and picks a free guest
 * address by counting upwards through a prefix. The arithmetic runs on the numbers ToU32 gives,
 * where masking and adding one are plain integer operations, and FromU32 turns the result back
 * into bytes. Alloc parses the CIDR with ParsePrefix, walks the candidates and looks up their
 * Format text among the addresses in use. Nothing is kept between calls, so the same address is
 * chosen again until the caller lists it in `used`.
 */
#include "internal/agent/ipalloc/ipalloc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

namespace tarno::agent::ipalloc {
namespace {

uint32_t ToU32(const IPv4& ip) {
  return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
}

IPv4 FromU32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// A /24 shifts all ones left by 8, giving 0xffffff00. Zero is handled apart because shifting a
// 32-bit value by 32 is undefined.
uint32_t MaskU32(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::string Format(const IPv4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

std::optional<IPv4> ParseIPv4(std::string_view text) {
  // inet_pton needs a terminated string; anything longer than an IPv6 text is no address.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  IPv4 v4{};
  if (inet_pton(AF_INET, buf, v4.data()) == 1) return v4;
  uint8_t v6[16];
  if (inet_pton(AF_INET6, buf, v6) == 1 && std::memcmp(v6, kMappedPrefix, 12) == 0) {
    std::copy_n(v6 + 12, 4, v4.begin());
    return v4;
  }
  return std::nullopt;
}

IPv4 Prefix::Network() const { return FromU32(ToU32(addr) & MaskU32(bits)); }
IPv4 Prefix::Broadcast() const { return FromU32(ToU32(addr) | ~MaskU32(bits)); }
IPv4 Prefix::Mask() const { return FromU32(MaskU32(bits)); }
IPv4 Prefix::Gateway() const { return FromU32(ToU32(Network()) + 1); }
bool Prefix::Contains(const IPv4& ip) const {
  return (ToU32(ip) & MaskU32(bits)) == (ToU32(addr) & MaskU32(bits));
}
std::string Prefix::NetworkText() const { return fmt::format("{}/{}", Format(Network()), bits); }

base::Result<Prefix> ParsePrefix(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Failf("invalid prefix \"{}\": {}", text, why);
  };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad("no '/'");
  const std::string_view addr = text.substr(0, slash);
  const std::string_view bits_text = text.substr(slash + 1);
  // Stays -1 unless the text is one to three digits, so an empty or malformed length fails the
  // range checks below. from_chars alone would read "24x" as 24.
  int bits = -1;
  const bool digits_only =
      !bits_text.empty() && bits_text.size() <= 3 &&
      std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits_only) std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (addr.size() >= INET6_ADDRSTRLEN) return bad("bad address");
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, addr.data(), addr.size());
  Prefix p;
  if (inet_pton(AF_INET, buf, p.addr.data()) == 1) {
    if (bits < 0 || bits > 32) return bad("bad prefix length");
    p.bits = bits;
    return p;
  }
  uint8_t v6[16];
  // IPv6 is tried only to tell a well-formed prefix of the wrong family from text that is no
  // address; both fail, with different errors.
  if (inet_pton(AF_INET6, buf, v6) == 1) {
    if (bits < 0 || bits > 128) return bad("bad prefix length");
    return base::Failf("bridge CIDR must be IPv4, got {}", text);
  }
  return bad("bad address");
}

base::Result<std::string> Alloc(std::string_view cidr, const std::vector<std::string>& used) {
  auto prefix = ParsePrefix(cidr);
  if (!prefix) return base::Fail(prefix.error());
  // The set holds views into the strings of `used`, which must stay unchanged while it is in use.
  const std::unordered_set<std::string_view> taken(used.begin(), used.end());
  const uint32_t broadcast = ToU32(prefix->Broadcast());
  // 64 bits, so that stepping past 255.255.255.255 leaves the prefix instead of wrapping.
  for (uint64_t c = uint64_t{ToU32(prefix->Network())} + 2; c <= 0xffffffffu; ++c) {
    const IPv4 ip = FromU32(static_cast<uint32_t>(c));
    if (!prefix->Contains(ip)) break;
    if (c == broadcast) continue;
    std::string text = Format(ip);
    if (taken.contains(text)) continue;
    return text;
  }
  return base::Failf("no free IP in {}", cidr);
}

}  // namespace tarno::agent::ipalloc
