// Host facts: what kind of host the agent runs on, how big and how loaded it is, the
// kernel's boot id and the host's own address towards the server.
//
// Sources are Linux's /proc files, /etc/os-release, the sysinfo and statfs calls and one
// read-only outside tool, systemd-detect-virt. Nothing here fails: an unreadable source
// yields an empty text or 0 and the caller sends what there is. Every text is made valid
// UTF-8, because one invalid byte would make every message that carries it unsendable.
// Tests replace the sources through Sources.
//
// Thread-safety: every function may be called from any thread at any time; nothing is
// cached except the CPU count, taken once when the process starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/agent/exec/exec.h"
#include "internal/base/context.h"
#include "internal/pb/pb.h"

namespace tarno::agent::hostinfo {

// The figures of sysinfo(2) that are used.
struct SysInfo {
  int64_t uptime = 0;
  uint64_t loads[3] = {0, 0, 0};  // fixed point, 16 fraction bits
  uint64_t totalram = 0, freeram = 0, bufferram = 0;
  uint32_t mem_unit = 1;
};

// The figures of statfs(2) that are used.
struct StatFS {
  int64_t bsize = 0;
  uint64_t blocks = 0, bfree = 0, bavail = 0;
};

struct Sources {
  std::string boot_id_path = "/proc/sys/kernel/random/boot_id";
  std::string cpuinfo_path = "/proc/cpuinfo";
  std::string osrelease_path = "/proc/sys/kernel/osrelease";
  std::string meminfo_path = "/proc/meminfo";
  std::string os_release_path = "/etc/os-release";
  std::function<bool(SysInfo&)> sysinfo;                      // false: the call failed
  std::function<bool(const std::string&, StatFS&)> statfs;    // false: the call failed
  // CPUs the process may run on, counted when it started.
  int64_t cpus = 0;

  // The real host.
  static const Sources& Host();
};

// OS, kernel, CPU model and virtualisation kind; agent_version is left for the caller.
// `runner` runs systemd-detect-virt under a 2-second time-out; without one `virt` is empty.
pb::HostFacts Facts(const base::Context& ctx, const exec::Runner& runner,
                    const Sources& src = Sources::Host());

// CPUs, total memory (MB) and the size (GB) of the file system holding `state_dir`.
pb::Capacity Capacity(const std::string& state_dir, const Sources& src = Sources::Host());

// Uptime, load, memory and the state directory's disk figures.
pb::HostMetrics Metrics(const std::string& state_dir, const Sources& src = Sources::Host());

// The host's name as the kernel has it; empty when it cannot be read.
std::string HostName();

// The kernel's boot id, read afresh; empty when unreadable.
std::string BootID(const Sources& src = Sources::Host());

// The local address (no port) the host would send from to `server_addr` (host:port); empty
// when it cannot be found or is unspecified, loopback or link-local.
std::string UplinkAddr(const std::string& server_addr);

}  // namespace tarno::agent::hostinfo
