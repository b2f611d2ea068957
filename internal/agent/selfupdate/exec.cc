// The system's Exec: every inherited descriptor closed by the exec, then execve.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/agent/selfupdate/selfupdate.h"

namespace tarno::agent::selfupdate {
namespace {

// Marks every descriptor above 2 close-on-exec. A descriptor a library opened without the
// flag would otherwise reach the new image: a listener keeps its port, a second descriptor
// of the state lock's file makes the new agent refuse to start. The marks leave every
// descriptor usable should the exec fail.
void CloseOnExecAbove2() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(d);
}

std::vector<char*> CArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Status ExecProgram(const std::string& path, const std::vector<std::string>& argv,
                         const std::vector<std::string>& envp) {
  std::vector<char*> args = CArgs(argv);
  std::vector<char*> env = CArgs(envp);
  CloseOnExecAbove2();
  ::execve(path.c_str(), args.data(), env.data());
  return base::Fail(base::ErrnoError("exec " + path, errno));
}

}  // namespace tarno::agent::selfupdate
