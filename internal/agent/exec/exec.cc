#include "internal/agent/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/base/quote.h"

extern char** environ;

namespace tarno::agent::exec {
namespace {

// Closes a descriptor once, at the end of the scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s(d);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Status StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) == 0) return {};
    return base::Failf("exit status {}", WEXITSTATUS(wstatus));
  }
  if (WIFSIGNALED(wstatus)) return base::Failf("signal: {}", SignalName(WTERMSIG(wstatus)));
  return base::Failf("wait status {}", wstatus);
}

// Spawns the child with its output on `out_w`. Everything above the standard streams is
// closed in the child, so even a descriptor that missed close-on-exec cannot leak.
base::Result<pid_t> Spawn(const std::string& name, const std::vector<std::string>& args,
                          int out_w, bool new_session) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w, 1);
  posix_spawn_file_actions_adddup2(&fa, out_w, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = name.find('/') == std::string::npos
               ? posix_spawnp(&pid, name.c_str(), &fa, &attr, argv.data(), environ)
               : posix_spawn(&pid, name.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::ErrnoError("exec " + base::Quote(name), rc));
  return pid;
}

// Waits for `pid` alone.
int WaitPid(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

Output Run(const base::Context& ctx, const std::string& name,
           const std::vector<std::string>& args) {
  Output out;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    out.status = base::Fail(base::ErrnoError("exec " + base::Quote(name) + ": pipe", errno));
    return out;
  }
  Fd rd(p[0]), wr(p[1]);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    out.status = base::Fail(base::ErrnoError("exec " + base::Quote(name) + ": eventfd", errno));
    return out;
  }
  if (ctx.Done()) {
    out.status = base::Fail(*ctx.Err());
    return out;
  }
  auto pid = Spawn(name, args, wr.get(), false);
  wr.Reset();
  if (!pid) {
    out.status = base::Fail(pid.error());
    return out;
  }
  // A pidfd lets the wait below see the context too when the child closed its output but
  // keeps running; kernels without it fall back to a plain blocking wait.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (pidfd.get() >= 0) ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);

  int wake_fd = wake.get();
  auto reg = ctx.OnDone([wake_fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  });

  bool canceled = false;
  bool eof = false;
  char buf[8192];
  while (!canceled) {
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {eof ? pidfd.get() : rd.get(), POLLIN, 0}};
    if (eof && pidfd.get() < 0) break;
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      canceled = true;
      break;
    }
    if (fds[1].revents == 0) continue;
    if (eof) break;  // the pidfd became readable: the child has ended
    ssize_t r = ::read(rd.get(), buf, sizeof buf);
    if (r > 0) {
      out.text.append(buf, static_cast<size_t>(r));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      eof = true;
    }
  }
  // The child is not reaped yet, so its pid cannot have been reused.
  if (canceled) ::kill(*pid, SIGKILL);
  int wstatus = WaitPid(*pid);
  reg.Reset();
  out.status = StatusOf(wstatus);
  return out;
}

}  // namespace

Runner HostRunner() { return Run; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Reap();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

base::Status Child::Wait() {
  if (pid_ <= 0) return base::Fail("child already collected");
  int wstatus = WaitPid(pid_);
  pid_ = -1;
  return StatusOf(wstatus);
}

base::Status Child::Kill() {
  if (pid_ <= 0) return base::Fail("child already collected");
  ::kill(pid_, SIGKILL);
  return Wait();
}

void Child::Reap() {
  if (pid_ <= 0) return;
  // Detached: the child may outlive everything else here, and nobody waits for the reaper.
  std::thread([pid = pid_] { WaitPid(pid); }).detach();
  pid_ = -1;
}

bool AdoptChild(pid_t pid) {
  if (pid <= 0) return false;
  int wstatus = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &wstatus, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r != 0) return false;  // not ours, or it had exited and is collected now
  std::thread([pid] { WaitPid(pid); }).detach();
  return true;
}

base::Result<Child> Start(const std::string& name, const std::vector<std::string>& args,
                          int output_fd) {
  auto pid = Spawn(name, args, output_fd, true);
  if (!pid) return base::Fail(pid.error());
  return Child(*pid);
}

}  // namespace tarno::agent::exec
