/*
 * Raises the process's soft limit on open descriptors to its hard limit, or to the kernel's
 * ceiling when the hard limit is unlimited, and returns the soft limit then in force.
 */
#include <sys/resource.h>

#include <cerrno>
#include <fstream>

#include "internal/agent/exposeproxy/exposeproxy.h"

namespace tarno::agent::exposeproxy {

base::Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Fail(base::Error::Wrap("raise open file limit", base::ErrnoError("getrlimit", errno)));
  }
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel refuses an unlimited descriptor count; its own ceiling is fs.nr_open.
    uint64_t nr_open = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
    // An unreadable or zero ceiling leaves the current limit as the target, so the check below
    // returns before setrlimit is called.
    want = nr_open > 0 ? static_cast<rlim_t>(nr_open) : lim.rlim_cur;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return static_cast<uint64_t>(lim.rlim_cur);
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Fail(base::Error::Wrap("raise open file limit", base::ErrnoError("setrlimit", errno)));
  }
  return static_cast<uint64_t>(want);
}

}  // namespace tarno::agent::exposeproxy
