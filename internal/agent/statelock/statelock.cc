#include "internal/agent/statelock/statelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/file.h"

namespace tarno::agent::statelock {

namespace {
constexpr size_t kMaxHolderBytes = 64;
}  // namespace

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Lock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

long Holder(const std::string& path) {
  // A process id and a newline; anything much longer is no holder's id.
  auto text = base::ReadFile(path, kMaxHolderBytes);
  if (!text) return 0;
  std::string_view s = *text;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long pid = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return pid;
}

base::Result<Lock> Acquire(const std::string& state_dir) {
  std::string path = state_dir + "/agent.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return base::Failf("open agent lock: open {}: {}", path, std::strerror(errno));
  Lock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    long pid = Holder(path);
    lock.Release();
    if (err != EWOULDBLOCK) return base::Failf("lock agent state dir: {}", std::strerror(err));
    if (pid <= 0) return base::Fail("an agent is already running with this identity");
    return base::Failf("an agent is already running with this identity (pid {})", pid);
  }
  if (::ftruncate(fd, 0) != 0) return base::Failf("truncate agent lock: {}", std::strerror(errno));
  std::string text = fmt::format("{}\n", ::getpid());
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return base::Failf("write agent lock: {}", std::strerror(errno));
  }
  return lock;
}

}  // namespace tarno::agent::statelock
