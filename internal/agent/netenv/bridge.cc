// The guest bridge, forwarding and NAT, and the uplink-collision check.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/agent/netenv/commands.h"
#include "internal/agent/netenv/net.h"
#include "internal/base/log.h"

namespace tarno::agent::netenv {
namespace {

// Whether a line of `ip -o addr show` lists `gateway` as an address: the token right after
// "inet " up to the "/". A plain search for "<gw>/" would also take 110.77.1.1/24 for
// 10.77.1.1.
bool ListsAddress(std::string_view listing, std::string_view gateway) {
  constexpr std::string_view kInet = "inet ";
  for (size_t at = listing.find(kInet); at != std::string_view::npos; at = listing.find(kInet, at + 1)) {
    if (at > 0 && listing[at - 1] != ' ' && listing[at - 1] != '\t') continue;  // "...inet " inside a word
    std::string_view rest = listing.substr(at + kInet.size());
    const size_t end = rest.find_first_of("/ \t\n");
    if (end != std::string_view::npos && rest[end] == '/' && rest.substr(0, end) == gateway) return true;
  }
  return false;
}

// The IPv4 address an interface address holds, the IPv4-mapped IPv6 form included.
std::optional<ipalloc::IPv4> IfaceAddrV4(const IfaceAddr& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ipalloc::IPv4 v4;
  if (a.ip.size() == 4) {
    std::copy_n(a.ip.begin(), 4, v4.begin());
    return v4;
  }
  if (a.ip.size() == 16 && std::equal(a.ip.begin(), a.ip.begin() + 12, kMapped)) {
    std::copy_n(a.ip.begin() + 12, 4, v4.begin());
    return v4;
  }
  return std::nullopt;
}

}  // namespace

base::Status Net::CheckUplinkCollision() {
  auto ifaces = c_.ifaces();
  if (!ifaces) {
    base::LogWarn("cannot read this host's interfaces; starting without the uplink-collision check",
                  {{"guest_cidr", cidr_.NetworkText()}, {"err", ifaces.error()}});
    return {};
  }
  for (const Iface& iface : *ifaces) {
    if (iface.Name == kBridge) continue;
    for (const IfaceAddr& a : iface.Addrs) {
      auto v4 = IfaceAddrV4(a);
      if (!v4 || !cidr_.Contains(*v4)) continue;
      return base::Failf(
          "guest subnet {} already contains {}, configured on {}: putting the bridge there would "
          "make this host's own address a local one, and it would stop answering anything that "
          "dials it — give this host a subnet it is not already on (--bridge-cidr)",
          cidr_.NetworkText(), ipalloc::Format(*v4), iface.Name);
    }
  }
  return {};
}

base::Status Net::EnsureBridge(const base::Context& ctx) {
  const std::string gw = Gateway();
  if (!run_(ctx, "ip", {"link", "show", "dev", kBridge}).status) {
    exec::Output out = run_(ctx, "ip", {"link", "add", kBridge, "type", "bridge"});
    if (!out.status) return base::Fail(base::Error::Wrap(fmt::format("ip link add {}", kBridge), out.status.error()));
  }
  const std::string gw_cidr = fmt::format("{}/{}", gw, cidr_.bits);
  if (exec::Output out = run_(ctx, "ip", {"addr", "replace", gw_cidr, "dev", kBridge}); !out.status) {
    return base::Fail(base::Error::Wrap(fmt::format("ip addr replace {} dev {}", gw_cidr, kBridge), out.status.error()));
  }
  exec::Output listing = run_(ctx, "ip", {"-o", "addr", "show", "dev", kBridge});
  if (!listing.status || !ListsAddress(listing.text, gw)) {
    return base::Failf("gateway IP {} not present on {} after setup", gw, kBridge);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> idempotent_steps = {
      {"ip", {"link", "set", kBridge, "up"}},
      {"sysctl", {"-w", "net.ipv4.ip_forward=1"}},
      {"nft", {"add", "table", "ip", "tarno"}},
      {"nft", {"add", "chain", "ip", "tarno", "postrouting", "{ type nat hook postrouting priority srcnat ; }"}},
  };
  for (const auto& [name, args] : idempotent_steps) {
    if (auto st = Plain(run_, ctx, name, args); !st) return st;
  }
  if (exec::Output out = run_(ctx, "nft", {"flush", "chain", "ip", "tarno", "postrouting"}); !out.status) {
    return base::Fail(base::Error::Wrap("nft flush chain ip tarno postrouting", out.status.error()));
  }
  // Only traffic that leaves the guest network is rewritten. Where bridged IPv4 passes the
  // ip hooks (br_netfilter), a rule on the source alone would also rewrite one guest's
  // packets to another, and the neighbour would see the gateway instead of the guest.
  const std::string net = cidr_.NetworkText();
  const std::vector<std::string> rule_args = {"add", "rule", "ip", "tarno", "postrouting", "ip", "saddr", net,
                                              "ip", "daddr", "!=", net, "masquerade"};
  if (exec::Output out = run_(ctx, "nft", rule_args); !out.status) {
    return base::Fail(base::Error::Wrap("nft add rule", out.status.error()));
  }
  if (!networks_.empty()) return BlockGuestDHCP(ctx);
  return {};
}

}  // namespace tarno::agent::netenv
