/*
 * Gathers what the agent reports about its machine: system and CPU facts, capacity, current load,
 * boot id, host name and the local address that faces the server. Facts, Capacity, Metrics and
 * BootID read through a Sources value, which names the files and holds the sysinfo and statfs
 * functions, so a caller can substitute its own. A reading that fails leaves its fields unset or
 * empty and does not stop the others. Text from files and from the command passes through Clean,
 * as protobuf strings must be valid UTF-8.
 */
#include "internal/agent/hostinfo/hostinfo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/utf8.h"
#include "internal/base/url.h"

namespace tarno::agent::hostinfo {
namespace {

// The result points into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Through base::ReadFile: its descriptor is close-on-exec, so a hypervisor started while a
// file is open never inherits it.
bool ReadText(const std::string& path, std::string& out) {
  auto text = base::ReadFile(path);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

std::string Clean(std::string_view s) { return base::ToValidUtf8(s); }

int64_t CountCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A process confined to CPUs 0-3 of a larger host counts 4, where sysconf would count every
  // online processor. The call fails if the kernel's mask is larger than cpu_set_t, and sysconf
  // then answers.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// Counted at start-up, so that a later change of the affinity mask does not change what the
// host offers.
const int64_t kStartCPUs = CountCPUs();

bool RealSysinfo(SysInfo& out) {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return false;
  out.uptime = si.uptime;
  for (int i = 0; i < 3; i++) out.loads[i] = si.loads[i];
  out.totalram = si.totalram;
  out.freeram = si.freeram;
  out.bufferram = si.bufferram;
  out.mem_unit = si.mem_unit;
  return true;
}

bool RealStatfs(const std::string& path, StatFS& out) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return false;
  out.bsize = st.f_bsize;
  out.blocks = st.f_blocks;
  out.bfree = st.f_bfree;
  out.bavail = st.f_bavail;
  return true;
}

// Walks the lines of `text`, calling `fn(line)` until it returns true.
template <typename Fn>
void Lines(std::string_view text, Fn fn) {
  // A last line without a newline is still visited, and a closing newline adds no empty line:
  // "a\nb\n" gives "a" and "b".
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (fn(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

void ReadOSRelease(const std::string& path, pb::HostFacts& f) {
  std::string text;
  if (!ReadText(path, text)) return;
  // The callback never stops the walk, so the last value of a repeated key wins.
  Lines(text, [&](std::string_view line) {
    line = Trim(line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (key == "ID") f.set_os_id(Clean(value));
    if (key == "PRETTY_NAME") f.set_os_pretty(Clean(value));
    if (key == "VERSION_ID") f.set_os_version(Clean(value));
    return false;
  });
}

std::string CPUModel(const std::string& path) {
  std::string text, model;
  if (!ReadText(path, text)) return "";
  // The file repeats this entry for each processor, so the first match ends the walk. The key is
  // padded before its colon, hence the Trim.
  Lines(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != "model name") {
      return false;
    }
    model = Clean(Trim(line.substr(colon + 1)));
    return true;
  });
  return model;
}

// MemAvailable in kB, or -1.
int64_t MemAvailableKB(const std::string& path) {
  std::string text;
  int64_t kb = -1;
  if (!ReadText(path, text)) return -1;
  Lines(text, [&](std::string_view line) {
    if (!line.starts_with("MemAvailable:")) return false;
    // 13 is the length of "MemAvailable:". From "MemAvailable:  8123456 kB" this leaves "8123456
    // kB", and the field is "8123456".
    std::string_view rest = Trim(line.substr(13));
    std::string_view field = rest.substr(0, rest.find_first_of(" \t"));
    int64_t v = 0;
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    // The number must fill the whole field: "12x" is refused, not read as 12, and the result stays
    // -1.
    if (field.empty() || ec != std::errc() || p != field.data() + field.size()) return false;
    kb = v;
    return true;
  });
  return kb;
}

// True for addresses that other hosts cannot use to reach this one. Any family but AF_INET is read
// as IPv6, so callers must pass one of the two.
bool Unusable(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return a == 0 || (a >> 24) == 127 || (a >> 16) == 0xa9fe;  // 0.0.0.0, 127/8, 169.254/16
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  return IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a);
}

// The local address of a UDP socket connected to `ai`; nothing is sent.
std::string LocalAddrTowards(const addrinfo* ai) {
  int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Connecting a UDP socket makes the kernel choose a route and with it a source address, which
  // getsockname then reads.
  bool ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  ::close(fd);
  if (!ok) return "";
  sockaddr_in v4{};
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&local);
  if (local.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&local);
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, s6->sin6_addr.s6_addr + 12, 4);
      sa = reinterpret_cast<const sockaddr*>(&v4);
    }
  }
  if (Unusable(sa)) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  const void* src = sa->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  if (::inet_ntop(sa->sa_family, src, buf, sizeof buf) == nullptr) return "";
  return buf;
}

}  // namespace

const Sources& Sources::Host() {
  // Built on the first call and kept for the life of the process. kStartCPUs must be initialized
  // by then, so do not call this from another unit's static initializer.
  static const Sources host = [] {
    Sources s;
    s.sysinfo = RealSysinfo;
    s.statfs = RealStatfs;
    s.cpus = kStartCPUs;
    return s;
  }();
  return host;
}

pb::HostFacts Facts(const base::Context& ctx, const exec::Runner& runner, const Sources& src) {
  pb::HostFacts f;
  ReadOSRelease(src.os_release_path, f);
  std::string kernel;
  if (ReadText(src.osrelease_path, kernel)) f.set_kernel(Clean(Trim(kernel)));
  f.set_cpu_model(CPUModel(src.cpuinfo_path));
  if (runner) {
    // systemd-detect-virt prints "none" and exits non-zero on bare metal, so the text is taken
    // whatever the outcome.
    exec::Output out = runner(ctx.WithTimeout(std::chrono::seconds(2)), "systemd-detect-virt", {});
    f.set_virt(Clean(Trim(out.text)));
  }
  return f;
}

pb::Capacity Capacity(const std::string& state_dir, const Sources& src) {
  pb::Capacity c;
  c.set_vcpus(src.cpus);
  SysInfo si;
  if (src.sysinfo && src.sysinfo(si)) {
    // Memory is counted in units of mem_unit bytes, and the shift applies after the product:
    // 2097152 units of 4096 bytes give 8192.
    c.set_mem_mb(static_cast<int64_t>(si.totalram * si.mem_unit >> 20));
  }
  StatFS fs;
  if (src.statfs && src.statfs(state_dir, fs)) {
    c.set_disk_gb(static_cast<int64_t>(fs.blocks * static_cast<uint64_t>(fs.bsize) >> 30));
  }
  return c;
}

pb::HostMetrics Metrics(const std::string& state_dir, const Sources& src) {
  pb::HostMetrics m;
  SysInfo si;
  if (src.sysinfo && src.sysinfo(si)) {
    m.set_uptime_s(si.uptime);
    // sysinfo reports loads as fixed point with 16 fraction bits: 98304 becomes 1.5.
    m.set_load1(static_cast<double>(si.loads[0]) / 65536.0);
    m.set_load5(static_cast<double>(si.loads[1]) / 65536.0);
    m.set_load15(static_cast<double>(si.loads[2]) / 65536.0);
    int64_t avail_kb = MemAvailableKB(src.meminfo_path);
    // Without a usable MemAvailable, free plus buffer memory stands in. That leaves out the page
    // cache, so it tends to read lower.
    int64_t avail = avail_kb >= 0
                        ? avail_kb / 1024
                        : static_cast<int64_t>((si.freeram + si.bufferram) * si.mem_unit >> 20);
    m.set_mem_available_mb(avail);
    int64_t used = static_cast<int64_t>(si.totalram * si.mem_unit >> 20) - avail;
    // Total and available come from separate readings; a difference of zero or less leaves the
    // field unset.
    if (used > 0) m.set_mem_used_mb(used);
  }
  StatFS fs;
  if (src.statfs && src.statfs(state_dir, fs)) {
    auto bsize = static_cast<uint64_t>(fs.bsize);
    // Free space leaves out the blocks reserved for root, while used space counts only allocated
    // ones, so the two may add up to less than the disk. 262144 blocks of 4096 bytes make 1.
    m.set_disk_free_gb(static_cast<int64_t>(bsize * fs.bavail >> 30));
    m.set_disk_used_gb(static_cast<int64_t>(bsize * (fs.blocks - fs.bfree) >> 30));
  }
  return m;
}

std::string BootID(const Sources& src) {
  std::string text;
  if (!ReadText(src.boot_id_path, text)) return "";
  return Clean(Trim(text));
}

std::string UplinkAddr(const std::string& server_addr) {
  auto hp = base::SplitHostPort(server_addr);
  if (!hp || hp->host.empty()) return "";
  addrinfo hints{};
  // One socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res) != 0) return "";
  // The first address, the one a dial would use.
  std::string out = res != nullptr ? LocalAddrTowards(res) : "";
  ::freeaddrinfo(res);
  return out;
}

std::string HostName() {
  char buf[256] = {0};
  // The last byte is held back and the buffer starts zeroed, so a truncated name is still
  // terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace tarno::agent::hostinfo
