/*
 * Lets a test steer the program through its faults file and observe it through its events file,
 * its API socket and its process id. The event queries all rest on All, which reads the whole file
 * afresh, so an Events object keeps no position and can be made at any time. The waiting ones hand
 * a search function to WaitUntil, which repeats it whenever the directory changes.
 */
#include "tools/fakehv/fakehv_testutil.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarno::tools::fakehv::testutil {

using Clock = std::chrono::steady_clock;

std::string Program() {
  const char* dir = std::getenv("TARNO_BUILD_DIR");
  return std::string(dir == nullptr ? "build" : dir) + "/tools/fakehv/tarno-fakehv";
}

void WriteFaults(const std::string& dir, const std::string& vm, const nlohmann::json& faults) {
  std::ofstream(dir + "/" + vm + ".faults.json", std::ios::trunc) << faults.dump();
}

// A missing file gives an empty list, so this can be called before the program has started.
std::vector<nlohmann::json> Events::All() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ + "/" + vm_ + ".events.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Parsing without exceptions lets a line that is only half written be skipped; a later call
    // reads it again in full.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::optional<nlohmann::json> Events::WaitUntil(
    const std::function<std::optional<nlohmann::json>(std::vector<nlohmann::json>)>& look,
    std::chrono::milliseconds within) const {
  const auto deadline = Clock::now() + within;
  // Watch before the first look, so no line written in between goes unnoticed.
  int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(ino, dir_.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  std::optional<nlohmann::json> found;
  // The search runs before the deadline is checked, so even a wait of 0 ms looks once.
  while (!(found = look(All()))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{ino, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      // The descriptor does not block, so this empties the queue and stops. Notices left in it
      // would make the next poll return at once.
      while (::read(ino, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(ino);
  return found;
}

std::optional<nlohmann::json> Events::WaitFor(
    const std::function<bool(const nlohmann::json&)>& pred,
    std::chrono::milliseconds within) const {
  return WaitUntil(
      [&](std::vector<nlohmann::json> all) -> std::optional<nlohmann::json> {
        for (auto& e : all) {
          if (pred(e)) return std::move(e);
        }
        return std::nullopt;
      },
      within);
}

std::optional<nlohmann::json> Events::WaitFor(const std::string& name,
                                              std::chrono::milliseconds within, int n) const {
  return WaitUntil(
      [&](std::vector<nlohmann::json> all) -> std::optional<nlohmann::json> {
        int seen = 0;
        for (auto& e : all) {
          // seen counts only events whose name matches, so n = 2 gives the third of them.
          if (e.value("event", "") == name && seen++ == n) return std::move(e);
        }
        return std::nullopt;
      },
      within);
}

int Events::Count(const std::string& name) const {
  int n = 0;
  for (const auto& e : All()) n += e.value("event", "") == name;
  return n;
}

// Reads until the other side closes, so it relies on the server ending the connection after its
// answer; one that holds it open blocks this call.
int Request(const std::string& socket, const std::string& method, const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The status starts at offset 9 and has three digits, so a usable answer has at least 12 bytes.
  // atoi stops at the space after them.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

bool WaitExit(pid_t pid, std::chrono::milliseconds within) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A process that no longer exists has ended as well; other errors count as not ended.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(within.count()));
  ::close(fd);
  return n > 0;
}

}  // namespace tarno::tools::fakehv::testutil
