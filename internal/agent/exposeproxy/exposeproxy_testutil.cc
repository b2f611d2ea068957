/*
 * Gives the exposure proxy's tests observable ends for both sides of a proxied connection. Log
 * records and the echo process's printed JSON events are turned into waits with time limits, so a
 * test blocks on something that happened instead of sleeping. The client side is plain POSIX
 * sockets: descriptors live in Fd, addresses come from one shared builder, and reads poll first
 * and then receive without blocking. An address book set by the test feeds the proxy's lookups
 * while it runs. The rest probes the host itself, by binding ports or reading /proc.
 */
#include "internal/agent/exposeproxy/exposeproxy_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarno::agent::exposeproxy::testutil {

// ---- LogCapture ----

LogCapture::LogCapture() {
  // The sink captures this and runs on whichever thread logs. logger_ is the last member, so it is
  // destroyed first, while the mutex, condition variable and lines its sink uses still exist.
  logger_ = std::make_unique<base::Logger>(
      [this](std::string_view line) {
        {
          std::lock_guard lk(mu_);
          lines_.push_back({std::string(line), std::chrono::steady_clock::now()});
        }
        // Notified after the inner block has released mu_, so a woken waiter does not run straight
        // into a held lock.
        cv_.notify_all();
      },
      base::Level::Debug, base::SystemClock());
}

bool LogCapture::WaitCount(const std::string& needle, size_t n, Ms within) {
  std::unique_lock lk(mu_);
  // Both counters outlive a single wake-up: each record is searched once and the next wake-up
  // resumes where the last stopped. This relies on lines_ only ever growing.
  size_t seen = 0, scanned = 0;
  return cv_.wait_for(lk, within, [&] {
    for (; scanned < lines_.size(); ++scanned) {
      if (lines_[scanned].text.find(needle) != std::string::npos) ++seen;
    }
    return seen >= n;
  });
}

size_t LogCapture::Count(const std::string& needle) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& l : lines_) n += l.text.find(needle) != std::string::npos;
  return n;
}

std::optional<SteadyTime> LogCapture::When(const std::string& needle, size_t n) {
  std::lock_guard lk(mu_);
  for (const auto& l : lines_) {
    // n is counted down on matches only. With n = 2 and matches in records 1 and 4, the first
    // leaves 1 and the second reaches 0, so record 4's time is returned.
    if (l.text.find(needle) != std::string::npos && --n == 0) return l.at;
  }
  return std::nullopt;
}

std::string LogCapture::All() {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& l : lines_) out += l.text + "\n";
  return out;
}

// ---- AddrBook ----

void AddrBook::Set(const std::string& vm, const std::string& addr) {
  std::lock_guard lk(*mu_);
  (*addrs_)[vm] = addr;
}

AddrLookup AddrBook::Lookup() {
  // The function shares ownership of the map and its mutex instead of pointing at the AddrBook. It
  // therefore stays valid after the book is gone, and a later Set is seen by lookups already
  // handed out. An unknown VM yields an empty string.
  return [mu = mu_, addrs = addrs_](const std::string& vm) {
    std::lock_guard lk(*mu);
    auto it = addrs->find(vm);
    return it == addrs->end() ? std::string() : it->second;
  };
}

// ---- Echo ----

std::unique_ptr<Echo> Echo::Start(const std::vector<std::string>& args) {
  auto e = std::unique_ptr<Echo>(new Echo());
  std::vector<std::string> argv{e2e::BuiltProgram("tools/echo/tarno-echo")};
  argv.insert(argv.end(), args.begin(), args.end());
  e->proc_ = std::make_unique<e2e::Process>(argv);
  if (!e->proc_->WaitForStdoutLine("\"ready\"", Ms(10000))) {
    throw std::runtime_error("tarno-echo did not start: " + e->proc_->Stderr());
  }
  // Ports are collected once, from what was printed up to now, so the listening events have to
  // precede the ready line.
  std::istringstream in(e->proc_->Stdout());
  for (std::string line; std::getline(in, line);) {
    // With exceptions switched off, a line that is not JSON comes back as discarded and is
    // skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("event", "") != "listening") continue;
    const std::string addr = j.value("addr", "");
    // The port follows the last colon, which also suits bracketed IPv6: "[::1]:40001" gives 40001.
    e->listening_.emplace_back(j.value("proto", ""),
                               static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  }
  return e;
}

uint16_t Echo::Port(const std::string& proto, size_t i) const {
  for (const auto& [p, port] : listening_) {
    // The short circuit decrements i only for listeners of the wanted protocol. For tcp, udp, tcp
    // and i = 1, the first tcp lowers i to 0, udp is passed over and the third entry is returned.
    if (p == proto && i-- == 0) return port;
  }
  throw std::runtime_error("tarno-echo has no such listener");
}

bool Echo::WaitEvents(const std::string& event, size_t n, Ms within, const std::string& peer) {
  size_t seen = 0;
  return proc_
      ->WaitForLineWhere(
          e2e::Output::kStdout,
          [&](const std::string& line) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded() || j.value("event", "") != event) return false;
            if (!peer.empty() && j.value("peer", "") != peer) return false;
            // The count lives outside the predicate, so the n-th matching line ends the wait. Even
            // n = 0 needs one match.
            return ++seen >= n;
          },
          within)
      .has_value();
}

std::vector<nlohmann::json> Echo::Events(const std::string& event) {
  std::vector<nlohmann::json> out;
  std::istringstream in(proc_->Stdout());
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("event", "") == event) out.push_back(std::move(j));
  }
  return out;
}

// ---- sockets ----

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    Reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second Reset, or the destructor after one, harmless; the kernel
  // may already have reused it for another file.
  fd_ = -1;
}

namespace {

sockaddr_storage Addr(const std::string& host, uint16_t port, socklen_t* len) {
  sockaddr_storage sa{};
  // A colon can only occur in an IPv6 literal, so it picks the family. The length set is that of
  // the chosen family's structure, not of the larger storage.
  if (host.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(sa);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    *len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(sa);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    *len = sizeof a;
  }
  return sa;
}

bool Readable(int fd, Ms within) {
  pollfd p{fd, POLLIN, 0};
  // Hang-ups and errors also count as readable, so callers must let recv tell data from an end.
  return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
}

}  // namespace

base::Result<Fd> DialTCP(const std::string& host, uint16_t port) {
  socklen_t len = 0;
  const sockaddr_storage sa = Addr(host, port, &len);
  Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("socket", errno));
  // On Linux the send timeout also bounds a blocking connect. It stays on the socket for later
  // sends.
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    return base::Fail(base::ErrnoError("connect " + host + ":" + std::to_string(port), errno));
  }
  return fd;
}

std::optional<std::string> RoundTrip(int fd, const std::string& text, Ms within) {
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return std::nullopt;
  // One fixed deadline covers the whole reply, so bytes trickling in cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string got;
  while (got.size() < text.size()) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      // Nothing to read after all, or an interruption: go round again with the time that is left.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return std::nullopt;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool AwaitEnd(int fd, Ms within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    // Data before the end is discarded. An error such as a reset counts as the end too.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
  }
}

UdpClient::UdpClient(const std::string& host) : host_(host) {
  socklen_t len = 0;
  const sockaddr_storage sa = Addr(host, 0, &len);
  fd_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), len);
  // Binding to port 0 let the kernel choose, so the real port is read back for port() and addr().
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = ntohs(bound.sin_port);
}

bool UdpClient::Send(uint16_t port, const std::string& text, const std::string& to) {
  socklen_t len = 0;
  const sockaddr_storage sa = Addr(to, port, &len);
  return ::sendto(fd_.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&sa), len) ==
         static_cast<ssize_t>(text.size());
}

std::optional<std::string> UdpClient::Recv(Ms within) {
  if (!Readable(fd_.get(), within)) return std::nullopt;
  // Larger than any UDP payload over IPv4, so no datagram is cut. An empty datagram gives an empty
  // string, not nullopt.
  char buf[65536];
  const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string UdpClient::addr() const { return host_ + ":" + std::to_string(port_); }

Fd Hold(const std::string& proto, uint16_t port) {
  socklen_t len = 0;
  const sockaddr_storage sa = Addr("0.0.0.0", port, &len);
  Fd fd(::socket(AF_INET, (proto == "udp" ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  // As any server would: a TCP listener may bind beside connections still on the port.
  const int one = 1;
  if (proto != "udp") ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) return Fd();
  // On Linux, SO_REUSEADDR sockets can share a port while none listens, so listening is what makes
  // the hold exclusive.
  if (proto != "udp" && ::listen(fd.get(), 16) != 0) return Fd();
  return fd;
}

// The temporary Fd closes before the return, leaving the port free again.
bool CanBind(const std::string& proto, uint16_t port) { return Hold(proto, port).get() >= 0; }

std::optional<uint64_t> ListenerInode(uint16_t port) {
  // A dual-stack listener appears only in the tcp6 table.
  for (const char* path : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
      uint64_t inode = 0;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (st != "0A" || colon == std::string::npos) continue;
      // The port is hexadecimal: "00000000:7530" matches 30000.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return inode;
    }
  }
  return std::nullopt;
}

bool HaveIPv6Loopback() {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  socklen_t len = 0;
  const sockaddr_storage sa = Addr("::1", 0, &len);
  // An IPv6 socket can be created even where ::1 is not configured, so only the bind settles it.
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) == 0;
}

pb::ExposureSpec Spec(const std::string& id, const std::string& vm, uint32_t guest_port, uint32_t host_port,
                      const std::string& protocol) {
  pb::ExposureSpec s;
  s.set_id(id);
  s.set_vm_id(vm);
  s.set_guest_port(guest_port);
  s.set_host_port(host_port);
  s.set_protocol(protocol);
  return s;
}

}  // namespace tarno::agent::exposeproxy::testutil
