// The hypervisor's pid file: which process runs a VM and in which host boot it started.
//
// The file ("ch.pid" in the VM's directory) holds exactly two lines: the process id in
// decimal and the kernel's boot id. An agent that restarts finds a surviving hypervisor
// through it; a host reboot changes the boot id and so invalidates every file at once.
//
// Thread-safety: plain functions over one file; the driver calls them from the VM's worker,
// so a file is never written and read by the agent at the same time.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace tarno::agent::pidfile {

// Mode of a newly written pid file.
inline constexpr mode_t mode = 0600;

// Writes "<pid>\n<bootID>\n" to `path`, replacing earlier content in place. Error:
// "write pidfile <path>: <cause>".
base::Status Write(const std::string& path, pid_t pid, const std::string& bootID);

// The process id recorded in `path` when the file belongs to `bootID`; 0 when the file is
// missing or unreadable, its first line (less surrounding white space) is not a decimal
// number, its second line (likewise trimmed) names another boot, or the number is not a
// possible process id (≤ 0, which kill() would read as a process group, or too large).
// A file without a boot id belongs to every boot. Never fails.
pid_t Owned(const std::string& path, const std::string& bootID);

}  // namespace tarno::agent::pidfile
