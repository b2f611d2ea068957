// Testing and signalling a recorded hypervisor without ever hitting another process.
//
// A pid from "ch.pid" may by now belong to anything: the hypervisor may have ended and the
// number been reused within this boot. A pidfd pins the process the number names at the
// moment it is opened; the checks then read that process's command line and state, and the
// signal goes through the pidfd. Had the process ended and its number been reused between
// the open and the checks, the pidfd names the ended process and the signal fails with
// ESRCH, so a stranger is never signalled.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "internal/agent/cloudhv/cloudhv.h"
#include "internal/base/file.h"

namespace tarno::agent::cloudhv {
namespace {

// "--api-socket" directly followed by `socket` among the NUL-separated arguments.
bool ServesSocket(std::string_view cmdline, const std::string& socket) {
  std::string_view prev;
  while (!cmdline.empty()) {
    size_t nul = cmdline.find('\0');
    std::string_view arg = cmdline.substr(0, nul);
    if (prev == "--api-socket" && arg == socket) return true;
    prev = arg;
    if (nul == std::string_view::npos) break;
    cmdline.remove_prefix(nul + 1);
  }
  return false;
}

// The state letter of /proc/<pid>/stat: after the last ')' of the command name.
char ProcState(std::string_view stat) {
  size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return '?';
  return stat[paren + 2];
}

}  // namespace

base::Status SignalHypervisor(pid_t pid, int sig, const std::string& apiSocket) {
  if (pid <= 0) return base::Fail(ErrNoProcess);
  // pidfds are close-on-exec from the start.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return base::Fail(ErrNoProcess);
    return base::Fail(base::ErrnoError("pidfd_open", errno));
  }
  base::Status result;
  auto cmdline = base::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!cmdline || !stat || !ServesSocket(*cmdline, apiSocket)) {
    result = base::Fail(ErrNoProcess);
  } else if (char s = ProcState(*stat); s == 'Z' || s == 'X') {
    result = base::Fail(ErrNoProcess);
  } else if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) {
    result = base::Fail(errno == ESRCH ? ErrNoProcess : base::Error(std::strerror(errno)));
  }
  ::close(pidfd);
  return result;
}

}  // namespace tarno::agent::cloudhv
