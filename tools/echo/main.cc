// tarno-echo: a small TCP and UDP echo or sink server that says who talked to it; the
// guest of the exposure tests and benchmarks.
//
//   tarno-echo [--tcp ADDR:PORT]... [--udp ADDR:PORT]... [--mode echo|sink] [--threads N]
//              [--quiet]
//
// ADDR is an IPv4 address or an IPv6 one in brackets ("[::]"); PORT 0 takes a free port.
// In mode echo (the default) every TCP byte and every datagram goes back to its sender; in
// mode sink they are counted and dropped, and datagrams are never answered. With several
// threads each has its own sockets on the same ports (SO_REUSEPORT) and its own event loop.
//
// Standard output carries one JSON object per line:
//   {"event":"listening","proto":"tcp","addr":"127.0.0.1:40001"}   per listener, first
//   {"event":"ready"}                                               once all listen
//   {"event":"accepted","proto":"tcp","local":"...","peer":"10.77.1.1:51234"}
//   {"event":"closed","proto":"tcp","local":"...","peer":"...","bytes":N}   N bytes received
//   {"event":"datagram","proto":"udp","local":"...","peer":"...","bytes":N}
// --quiet leaves out every line after "ready". Exits 2 on bad flags, 1 when a socket cannot
// be opened; otherwise runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr size_t kBuffer = 64 * 1024;

struct Flags {
  std::vector<std::string> tcp, udp;
  bool sink = false;
  int threads = 1;
  bool quiet = false;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "tarno-echo: %s\nUsage: tarno-echo [--tcp ADDR:PORT]... [--udp ADDR:PORT]... "
               "[--mode echo|sink] [--threads N] [--quiet]\n",
               why.c_str());
  std::exit(2);
}

[[noreturn]] void Fatal(const std::string& what) {
  std::fprintf(stderr, "tarno-echo: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::mutex out_mu;
void Emit(const nlohmann::ordered_json& j) {
  const std::string line = j.dump() + "\n";
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string Text(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin6_port));
  }
  ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
}

std::string LocalText(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return Text(sa);
}

// "1.2.3.4:5" or "[::1]:5" as a socket address.
sockaddr_storage Parse(const std::string& text, socklen_t* len) {
  sockaddr_storage sa{};
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) Usage("address without a port: " + text);
  std::string host = text.substr(0, colon);
  const int port = std::atoi(text.c_str() + colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& a = reinterpret_cast<sockaddr_in6&>(sa);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a.sin6_addr) != 1) Usage("bad address " + text);
    *len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(sa);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) Usage("bad address " + text);
    *len = sizeof a;
  }
  return sa;
}

// Opens a socket on `text`; with `shared`, beside other threads' sockets on the same port.
int Open(const std::string& text, bool tcp, bool shared) {
  socklen_t len = 0;
  sockaddr_storage sa = Parse(text, &len);
  const int fd = ::socket(sa.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Fatal("socket " + text);
  const int one = 1;
  if (tcp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (sa.ss_family == AF_INET6) {
    const int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) Fatal("bind " + text);
  if (tcp && ::listen(fd, 4096) != 0) Fatal("listen " + text);
  return fd;
}

struct Conn {
  int fd = -1;
  std::string local, peer;
  uint64_t bytes = 0;
  std::string pending;  // echo bytes the socket did not take yet
  bool eof = false;
};

class Loop {
 public:
  Loop(const Flags& f) : flags_(f), ep_(::epoll_create1(EPOLL_CLOEXEC)), buf_(new char[kBuffer]) {
    if (ep_ < 0) Fatal("epoll_create1");
  }
  void AddListener(int fd) { Add(fd, EPOLLIN, Kind::kListener); }
  void AddUDP(int fd) { Add(fd, EPOLLIN, Kind::kUDP); }

  void Run() {
    epoll_event evs[128];
    for (;;) {
      const int n = ::epoll_wait(ep_, evs, 128, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fatal("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        auto k = kinds_.find(fd);
        if (k == kinds_.end()) continue;
        switch (k->second) {
          case Kind::kListener: Accept(fd); break;
          case Kind::kUDP: Datagrams(fd); break;
          case Kind::kConn: Serve(fd, evs[i].events); break;
        }
      }
    }
  }

 private:
  enum class Kind { kListener, kUDP, kConn };

  void Add(int fd, uint32_t events, Kind kind) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) Fatal("epoll_ctl");
    kinds_[fd] = kind;
  }
  void Interest(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
  }

  void Accept(int lfd) {
    for (;;) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;  // EAGAIN, or a connection that went away before it was taken
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->peer = Text(sa);
      c->local = LocalText(fd);
      if (!flags_.quiet) {
        Emit({{"event", "accepted"}, {"proto", "tcp"}, {"local", c->local}, {"peer", c->peer}});
      }
      Add(fd, EPOLLIN, Kind::kConn);
      conns_[fd] = std::move(c);
    }
  }

  void Close(Conn& c) {
    if (!flags_.quiet) {
      Emit({{"event", "closed"}, {"proto", "tcp"}, {"local", c.local}, {"peer", c.peer}, {"bytes", c.bytes}});
    }
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    kinds_.erase(c.fd);
    conns_.erase(c.fd);  // frees c
  }

  // Flushes what is pending; false when the connection had to be closed.
  bool Flush(Conn& c) {
    while (!c.pending.empty()) {
      const ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.pending.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Interest(c.fd, EPOLLOUT);  // stop reading until the peer takes its echo
        return true;
      }
      Close(c);
      return false;
    }
    if (c.eof) {
      Close(c);
      return false;
    }
    Interest(c.fd, EPOLLIN);
    return true;
  }

  void Serve(int fd, uint32_t events) {
    Conn& c = *conns_[fd];
    if (!c.pending.empty()) {
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) Flush(c);
      return;
    }
    for (int round = 0; round < 16; ++round) {
      const ssize_t n = ::recv(fd, buf_.get(), kBuffer, MSG_DONTWAIT);
      if (n > 0) {
        c.bytes += static_cast<uint64_t>(n);
        if (flags_.sink) continue;
        c.pending.assign(buf_.get(), static_cast<size_t>(n));
        if (!Flush(c)) return;
        if (!c.pending.empty()) return;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      Close(c);  // end of stream or an error
      return;
    }
  }

  void Datagrams(int fd) {
    const std::string local = LocalText(fd);
    for (int round = 0; round < 64; ++round) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      const ssize_t n = ::recvfrom(fd, buf_.get(), kBuffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n < 0) return;
      if (!flags_.quiet) {
        Emit({{"event", "datagram"}, {"proto", "udp"}, {"local", local}, {"peer", Text(sa)}, {"bytes", n}});
      }
      if (!flags_.sink) {
        ::sendto(fd, buf_.get(), static_cast<size_t>(n), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), len);
      }
    }
  }

  const Flags& flags_;
  const int ep_;
  std::unique_ptr<char[]> buf_;
  std::unordered_map<int, Kind> kinds_;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
};

Flags ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage("flag " + a + " needs a value");
      return argv[++i];
    };
    if (a == "--tcp") {
      f.tcp.push_back(value());
    } else if (a == "--udp") {
      f.udp.push_back(value());
    } else if (a == "--mode") {
      const std::string m = value();
      if (m != "echo" && m != "sink") Usage("mode must be echo or sink");
      f.sink = m == "sink";
    } else if (a == "--threads") {
      f.threads = std::atoi(value().c_str());
      if (f.threads < 1 || f.threads > 64) Usage("threads must be 1 to 64");
    } else if (a == "--quiet") {
      f.quiet = true;
    } else {
      Usage("unknown flag " + a);
    }
  }
  if (f.tcp.empty() && f.udp.empty()) Usage("nothing to listen on");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const Flags flags = ParseFlags(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  // Hundreds of connections at once are the point of some tests.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  const bool shared = flags.threads > 1;
  std::vector<std::unique_ptr<Loop>> loops;
  for (int t = 0; t < flags.threads; ++t) loops.push_back(std::make_unique<Loop>(flags));
  // The first thread's sockets settle the ports (PORT 0); the others join them.
  auto open_all = [&](const std::vector<std::string>& addrs, bool tcp) {
    for (const auto& text : addrs) {
      const int first = Open(text, tcp, shared);
      const std::string bound = LocalText(first);
      const std::string host = text.substr(0, text.rfind(':'));
      const std::string same = host + bound.substr(bound.rfind(':'));
      tcp ? loops[0]->AddListener(first) : loops[0]->AddUDP(first);
      for (int t = 1; t < flags.threads; ++t) {
        const int fd = Open(same, tcp, shared);
        tcp ? loops[t]->AddListener(fd) : loops[t]->AddUDP(fd);
      }
      Emit({{"event", "listening"}, {"proto", tcp ? "tcp" : "udp"}, {"addr", same}});
    }
  };
  open_all(flags.tcp, true);
  open_all(flags.udp, false);
  Emit({{"event", "ready"}});

  std::vector<std::thread> threads;
  for (int t = 1; t < flags.threads; ++t) threads.emplace_back([&, t] { loops[t]->Run(); });
  loops[0]->Run();
}
