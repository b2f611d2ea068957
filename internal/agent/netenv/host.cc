// What Net reads of the host itself: sysfs link kinds and the interface list.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/agent/netenv/net.h"

namespace tarno::agent::netenv {
namespace {

constexpr char kSysClassNet[] = "/sys/class/net";

// Returns a view into the argument, so the caller keeps that text alive; text of nothing but
// blanks gives an empty view.
std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<uint8_t> SockaddrBytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace

// For example, "0x1002\n" is trimmed and cut to "1002", and 0x1002 & 0x2 is nonzero: a TAP.
// "0x1001" leaves that bit clear, so it is not one.
bool SysfsIsTapAt(const std::string& root, const std::string& name) {
  std::ifstream in(root + "/" + name + "/tun_flags");
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string raw = ss.str();  // the view below must not outlive it
  std::string_view text = Trim(raw);
  // std::from_chars accepts no "0x" in base 16: it would read the 0, stop at the x and fail the
  // end check below.
  if (text.starts_with("0x")) text = Trim(text.substr(2));
  unsigned long long flags = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), flags, 16);
  // The whole text must be digits; a number followed by anything else is refused, not read in
  // part.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  return (flags & 0x2) != 0;  // IFF_TAP
}

bool SysfsIsTap(const std::string& name) { return SysfsIsTapAt(kSysClassNet, name); }

// stat follows symbolic links, and any failure of it, such as a missing link, counts as no bridge.
bool SysfsIsBridgeAt(const std::string& root, const std::string& name) {
  struct stat st{};
  return ::stat((root + "/" + name + "/bridge").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SysfsIsBridge(const std::string& name) { return SysfsIsBridgeAt(kSysClassNet, name); }

base::Result<std::vector<Iface>> HostIfaces() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return base::Fail(base::ErrnoError("list interfaces", errno));
  std::vector<Iface> out;
  // The array ends at the entry whose index is 0. Names are copied into strings, so the array can
  // be freed before they are used.
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n) out.push_back(Iface{n->if_name, {}});
  ::if_freenameindex(names);
  // An address list that cannot be read leaves every interface without addresses.
  ifaddrs* addrs = nullptr;
  if (::getifaddrs(&addrs) != 0) return out;
  for (Iface& iface : out) {
    for (const ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
      // IPv4 addresses carry their label, which may be "<name>:<alias>".
      const std::string_view label = a->ifa_name;
      // The colon keeps similar names apart: "eth1:0" belongs to eth1, while "eth10" does not.
      if (label != iface.Name && !label.starts_with(iface.Name + ":")) continue;
      IfaceAddr addr{SockaddrBytes(a->ifa_addr), SockaddrBytes(a->ifa_netmask)};
      // Entries without an IP address, such as link-layer ones, are dropped here; the interface
      // itself stays listed.
      if (!addr.ip.empty()) iface.Addrs.push_back(std::move(addr));
    }
  }
  ::freeifaddrs(addrs);
  return out;
}

}  // namespace tarno::agent::netenv
