// The "source-address" critical option: a comma-separated list of addresses and CIDR
// networks that the client's address must lie in. Written as strictly as OpenSSH reads it:
// no blanks, no empty entries, no wildcards, and no host bits set beyond the prefix.
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

#include "internal/base/quote.h"
#include "internal/sshkey/cert.h"

namespace tarno::sshkey {
namespace {

using base::Fail;
using base::Failf;
using base::Result;

struct Addr {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  int Bits() const { return v6 ? 128 : 32; }
};

std::optional<Addr> ParseAddr(std::string_view text) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Addr a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
  return std::nullopt;
}

// True when the first `bits` bits of a and b agree.
bool PrefixEqual(const Addr& a, const Addr& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (b.bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool HostBitsZero(const Addr& a, int bits) {
  for (int i = bits; i < a.Bits(); ++i) {
    if ((a.bytes[i / 8] & (0x80 >> (i % 8))) != 0) return false;
  }
  return true;
}

struct Net {
  Addr addr;
  int bits;
};

Result<Net> ParseNet(std::string_view entry) {
  auto bad = [&] { return Failf("entry {} is not an address or network", base::Quote(entry)); };
  const size_t slash = entry.find('/');
  auto addr = ParseAddr(entry.substr(0, slash));
  if (!addr) return bad();
  Net n{*addr, addr->Bits()};
  if (slash != std::string_view::npos) {
    std::string_view len = entry.substr(slash + 1);
    if (len.empty() || len.size() > 3) return bad();
    n.bits = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return bad();
      n.bits = n.bits * 10 + (c - '0');
    }
    if (n.bits > addr->Bits() || !HostBitsZero(*addr, n.bits)) return bad();
  }
  return n;
}

}  // namespace

Result<bool> SourceAddressAllows(std::string_view list, std::string_view peer) {
  auto p = ParseAddr(peer);
  if (!p) return Failf("peer address {} is not an IP address", base::Quote(peer));
  // A client on an IPv6 socket shows as ::ffff:a.b.c.d; it is the IPv4 client a.b.c.d.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (p->v6 && std::memcmp(p->bytes.data(), kMapped, sizeof kMapped) == 0) {
    Addr v4;
    std::memcpy(v4.bytes.data(), p->bytes.data() + 12, 4);
    *p = v4;
  }
  if (list.empty()) return Fail("empty source-address list");
  bool match = false;
  // Every entry is checked, also after a match, so that a malformed list never admits.
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    std::string_view entry = list.substr(start, comma == std::string_view::npos ? list.npos
                                                                               : comma - start);
    if (entry.empty()) return Fail("empty entry in source-address list");
    auto net = ParseNet(entry);
    if (!net) return base::Fail(net.error());
    if (net->addr.v6 == p->v6 && PrefixEqual(net->addr, *p, net->bits)) match = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return match;
}

base::Status CheckSourceAddress(const Certificate& cert, std::string_view peer) {
  const CertOption* opt = cert.CriticalOption("source-address");
  if (opt == nullptr) return {};
  auto list = CertOptionValue(*opt);
  if (!list) return base::Failw(list.error(), "certificate source-address");
  auto ok = SourceAddressAllows(*list, peer);
  if (!ok) return base::Failw(ok.error(), "certificate source-address");
  if (!*ok) return Failf("source address {} is not permitted by the certificate", peer);
  return {};
}

}  // namespace tarno::sshkey
