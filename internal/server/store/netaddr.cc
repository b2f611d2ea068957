/*
 * Converts IP address and prefix text to binary form and back through inet_pton and inet_ntop.
 * parseAddr and parsePrefix each cut off their own suffix, a zone or a length, and hand the rest
 * to parseBare, so both accept the same address spellings.
 */
#include "internal/server/store/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace tarno::server::store {

using base::Fail;
using base::Failf;
using base::Result;

IPAddr IPAddr::Unmap() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (v4 || std::memcmp(bytes.data(), kMapped, sizeof kMapped) != 0) return *this;
  IPAddr out;
  out.v4 = true;
  std::memcpy(out.bytes.data(), bytes.data() + 12, 4);
  return out;
}

std::string IPPrefix::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(addr.v4 ? AF_INET : AF_INET6, addr.bytes.data(), buf, sizeof buf);
  return fmt::format("{}/{}", buf, bits);
}

namespace {

// The address without a zone; inet_pton is strict (no leading zeros, no short forms).
Result<IPAddr> parseBare(std::string_view text) {
  if (text.empty()) return Fail("empty address");
  std::string s(text);
  IPAddr a;
  // IPv4 text holds no colon, so one colon is enough to pick the family.
  a.v4 = s.find(':') == std::string::npos;
  if (inet_pton(a.v4 ? AF_INET : AF_INET6, s.c_str(), a.bytes.data()) != 1) {
    return Failf("{} is not an IP address", base::Quote(text));
  }
  return a;
}

}  // namespace

Result<IPAddr> parseAddr(std::string_view text) {
  size_t pct = text.find('%');
  // Without a "%", pct is npos and substr takes the whole text.
  auto a = parseBare(text.substr(0, pct));
  if (!a) return a;
  if (pct != std::string_view::npos) {
    std::string_view zone = text.substr(pct + 1);
    if (a->v4) return Failf("{}: IPv4 addresses have no zone", base::Quote(text));
    if (zone.empty()) return Failf("{}: empty zone", base::Quote(text));
    a->zone = std::string(zone);
  }
  return a;
}

Result<IPPrefix> parsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Failf("{}: no '/'", base::Quote(text));
  std::string_view addr = text.substr(0, slash);
  std::string_view bits = text.substr(slash + 1);
  if (addr.find('%') != std::string_view::npos) {
    return Failf("{}: a prefix has no zone", base::Quote(text));
  }
  auto a = parseBare(addr);
  if (!a) return Failf("{}: {}", base::Quote(text), a.error().Text());
  const int max = a->v4 ? 32 : 128;
  // "0" passes and "024" does not: a leading zero is allowed only as the sole digit.
  bool ok = !bits.empty() && bits.size() <= 3 && (bits == "0" || bits[0] != '0');
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') ok = false;
    n = n * 10 + (c - '0');
  }
  // The limit follows the family, so /33 fails for IPv4 but passes for IPv6.
  if (!ok || n > max) return Failf("{}: bad prefix length", base::Quote(text));
  return IPPrefix{*a, n};
}

}  // namespace tarno::server::store
