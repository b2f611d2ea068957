/*
 * Records a process id together with its host boot and gives the id back only when the boot fits.
 * Owned accepts looser input than Write produces and turns every failure into 0, so callers have a
 * single answer for "no usable process".
 */
#include "internal/agent/pidfile/pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/file.h"

namespace tarno::agent::pidfile {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

base::Status Write(const std::string& path, pid_t pid, const std::string& bootID) {
  std::string data = fmt::format("{}\n{}\n", pid, bootID);
  auto fail = [&](int err) {
    return base::Fail(base::ErrnoError(fmt::format("write pidfile {}", path), err));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno);
  size_t off = 0;
  // write may accept only part of the buffer: 10 bytes taken as 4 and then 6 move off to 4, then
  // 10.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause of the failed write is saved first.
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    off += static_cast<size_t>(n);
  }
  // Linux has released the descriptor even when close reports EINTR, so that is no failure and
  // close is not repeated.
  if (::close(fd) != 0 && errno != EINTR) return fail(errno);
  return {};
}

pid_t Owned(const std::string& path, const std::string& bootID) {
  auto content = base::ReadFile(path);
  if (!content) return 0;
  std::string_view text = *content;
  std::string_view pid_text = text, boot_text;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) {
    pid_text = text.substr(0, nl);
    boot_text = text.substr(nl + 1);
  }
  pid_text = Trim(pid_text);
  // from_chars accepts a minus sign but no plus.
  if (!pid_text.empty() && pid_text.front() == '+') pid_text.remove_prefix(1);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // Parsing must consume the whole line: "12x" yields 12 but stops at the x.
  if (pid_text.empty() || ec != std::errc() || end != pid_text.data() + pid_text.size()) {
    return 0;
  }
  boot_text = Trim(boot_text);
  if (!boot_text.empty() && boot_text != bootID) return 0;
  if (pid <= 0 || pid > INT_MAX) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace tarno::agent::pidfile
