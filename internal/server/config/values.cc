#include "internal/server/config/values.h"

#include <climits>

#include <algorithm>
#include <cstdint>

#include "internal/base/quote.h"
#include "internal/base/url.h"

namespace tarno::server::config {
namespace {

using base::Fail;
using base::Failf;

// The longest host name DNS allows; no address literal is longer either.
constexpr size_t kMaxHostBytes = 253;
constexpr uint32_t kMaxPort = 65535;

// `what`: "address" or "file path".
std::string NulAt(std::string_view key, std::string_view value, std::string_view what) {
  return fmt::format("{} {} holds a NUL character at byte {}, which no {} can contain", key,
                     base::Quote(value), value.find('\0'), what);
}

// The port of an address, checked: decimal digits, at most 65535. Empty is allowed here;
// the caller decides whether a port is required.
base::Status CheckPort(std::string_view key, std::string_view value, std::string_view port) {
  if (port.empty()) return {};
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return Failf("{} {} has port {}, which is not a decimal number; give the port as digits",
                   key, base::Quote(value), base::Quote(port));
    }
    n = std::min<uint32_t>(n * 10 + static_cast<uint32_t>(c - '0'), kMaxPort + 1);
  }
  if (n > kMaxPort) {
    return Failf(
        "{} {} has port {}, above {}, the largest port there is; choose a port from 1 to {}",
        key, base::Quote(value), base::CapValue(port), kMaxPort, kMaxPort);
  }
  return {};
}

base::Status CheckHost(std::string_view key, std::string_view value, std::string_view host) {
  if (host.size() > kMaxHostBytes) {
    return Failf("{} {} names a host longer than {} bytes, which is neither a host name nor an "
                 "address",
                 key, base::Quote(value), kMaxHostBytes);
  }
  return {};
}

// A listen address: empty (the key's default), or host:port, [v6]:port or :port with a
// decimal port. The listeners would refuse other forms too, but only later and without
// naming the key.
base::Status CheckListen(std::string_view key, std::string_view value) {
  if (value.empty()) return {};
  if (value.find('\0') != std::string_view::npos) return Fail(NulAt(key, value, "address"));
  auto hp = base::SplitHostPort(value);
  if (!hp) {
    return Failf("{} {} is not an address to listen on: want host:port, [v6]:port or :port ({})",
                 key, base::Quote(value), hp.error().Text());
  }
  if (hp->port.empty()) {
    return Failf("{} {} has no port: want host:port, [v6]:port or :port", key,
                 base::Quote(value));
  }
  if (auto ok = CheckHost(key, value, hp->host); !ok) return ok;
  return CheckPort(key, value, hp->port);
}

// An advertised address: only what it cannot be is refused here; its form is the join
// blob's to check at start-up.
base::Status CheckAdvertised(std::string_view key, std::string_view value, bool url) {
  if (value.find('\0') != std::string_view::npos) return Fail(NulAt(key, value, "address"));
  std::string authority(value);
  if (url) {
    auto u = base::ParseURL(value);
    if (!u) return {};
    authority = u->host;
  }
  auto hp = base::SplitHostPort(authority);
  if (!hp) return {};
  if (auto ok = CheckHost(key, value, hp->host); !ok) return ok;
  return CheckPort(key, value, hp->port);
}

}  // namespace

base::Status CheckValues(const Config& c) {
  for (const auto& [key, value] : {std::pair{"http_listen", &c.http_listen},
                                   std::pair{"quic_listen", &c.quic_listen},
                                   std::pair{"ssh_listen", &c.ssh_listen}}) {
    if (auto ok = CheckListen(key, *value); !ok) return ok;
  }
  if (auto ok = CheckAdvertised("advertise_http", c.advertise_http, true); !ok) return ok;
  if (auto ok = CheckAdvertised("advertise_quic", c.advertise_quic, false); !ok) return ok;
  for (const auto& [key, value] : {std::pair{"db_path", &c.db_path},
                                   std::pair{"ssh_ca_key", &c.ssh_ca_key},
                                   std::pair{"ssh_host_key", &c.ssh_host_key}}) {
    if (value->find('\0') != std::string::npos) return Fail(NulAt(key, *value, "file path"));
    if (value->size() >= PATH_MAX) {
      return Failf("{} {} is {} bytes long, longer than any path the system opens ({} bytes)",
                   key, base::Quote(*value), value->size(), PATH_MAX - 1);
    }
  }
  return {};
}

}  // namespace tarno::server::config
