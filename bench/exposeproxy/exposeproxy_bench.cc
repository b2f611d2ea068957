// The exposure proxy's benchmark program; run.sh runs its parts in network namespaces
// (client -> host -> guest) and prints proxied against direct figures.
//
//   tarno_exposeproxy_bench proxy --lookup-file F --map PROTO:HOST_PORT:GUEST_PORT...
//       [--io-threads N]
//     The proxy as the agent runs it: one Manager, the VM's address read from file F on every
//     lookup (the agent reads the VM's record), Converge again every 10 s. Prints "ready"
//     once every exposure is active; runs until SIGINT or SIGTERM.
//   tarno_exposeproxy_bench bulk --target IP:PORT --conns N --seconds S
//     N connections each writing as fast as it can to a sink for S seconds, then ending and
//     waiting for the sink to close: the bytes over the time, in Gbit/s.
//   tarno_exposeproxy_bench latency --target IP:PORT --count N
//     64-byte request and echo on one connection, N times after a warm-up: p50 and p99.
//   tarno_exposeproxy_bench connrate --target IP:PORT --seconds S --threads T
//     T threads each connect, exchange one byte with the echo and close, again and again.
//   tarno_exposeproxy_bench udp --target IP:PORT --seconds S --clients C --window W
//     C sockets each keep W 64-byte datagrams in flight to the echo: answers per second.
//   tarno_exposeproxy_bench hold --target IP:PORT --conns N
//     N connections, each with one echoed exchange, held open until SIGINT or SIGTERM;
//     prints "holding" once all are up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/exposeproxy/exposeproxy.h"

namespace tarno::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "exposeproxy_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Args {
  std::string cmd;
  std::map<std::string, std::vector<std::string>> flags;
  std::string One(const std::string& k, const std::string& def = "") const {
    auto it = flags.find(k);
    if (it == flags.end() || it->second.empty()) {
      if (def.empty()) Die("missing --" + k);
      return def;
    }
    return it->second.back();
  }
  int Int(const std::string& k, int def) const { return std::stoi(One(k, std::to_string(def))); }
};

Args Parse(int argc, char** argv) {
  if (argc < 2) Die("usage: tarno_exposeproxy_bench proxy|bulk|latency|connrate|udp|hold --flags...");
  Args a;
  a.cmd = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0 || i + 1 >= argc) Die("bad flag " + k);
    a.flags[k.substr(2)].push_back(argv[++i]);
  }
  return a;
}

sockaddr_in Target(const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const auto colon = text.rfind(':');
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) Die("bad target " + text);
  return a;
}

int Connect(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die(fmt::format("socket: {}", std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void WaitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

void BlockSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

int Proxy(const Args& a) {
  BlockSignals();
  if (auto lim = agent::exposeproxy::RaiseOpenFileLimit(); !lim) Die(lim.error().Text());
  const std::string file = a.One("lookup-file");
  agent::exposeproxy::Options o;
  o.io_threads = a.Int("io-threads", 0);
  agent::exposeproxy::Manager m(
      [file](const std::string&) {
        std::ifstream in(file);
        std::string addr;
        in >> addr;
        return addr;
      },
      o);
  std::vector<pb::ExposureSpec> specs;
  for (const auto& map : a.flags.at("map")) {
    const auto c1 = map.find(':'), c2 = map.rfind(':');
    pb::ExposureSpec s;
    s.set_id(map);
    s.set_vm_id("vm");
    s.set_protocol(map.substr(0, c1));
    s.set_host_port(static_cast<uint32_t>(std::stoul(map.substr(c1 + 1, c2 - c1 - 1))));
    s.set_guest_port(static_cast<uint32_t>(std::stoul(map.substr(c2 + 1))));
    specs.push_back(s);
  }
  for (const auto& st : m.Converge(specs)) {
    if (st.state() != "active") Die("exposure " + st.id() + ": " + st.reason());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(100ms);
      if (!stop) m.Converge(specs);
    }
  });
  WaitForSignal();
  stop = true;
  ticker.join();
  m.StopAll();
  std::_Exit(0);
}

int Bulk(const Args& a) {
  const auto to = Target(a.One("target"));
  const int conns = a.Int("conns", 1);
  const auto seconds = std::chrono::seconds(a.Int("seconds", 5));
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&] {
      const int fd = Connect(to);
      if (fd < 0) Die(fmt::format("connect: {}", std::strerror(errno)));
      std::vector<char> buf(256 * 1024, 'x');
      uint64_t sent = 0;
      while (Clock::now() - start < seconds) {
        const ssize_t w = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (w <= 0) Die("bulk send failed");
        sent += static_cast<uint64_t>(w);
      }
      ::shutdown(fd, SHUT_WR);
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }  // the sink closes once it has read everything
      ::close(fd);
      total += sent;
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.2f\n", static_cast<double>(total) * 8 / secs / 1e9);
  return 0;
}

int Latency(const Args& a) {
  const auto to = Target(a.One("target"));
  const int count = a.Int("count", 20000);
  const int fd = Connect(to);
  if (fd < 0) Die(fmt::format("connect: {}", std::strerror(errno)));
  char out[64], in[64];
  std::memset(out, 'p', sizeof out);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count + 2000; ++i) {
    const auto t0 = Clock::now();
    if (!SendAll(fd, out, sizeof out) || !RecvAll(fd, in, sizeof in)) Die("echo failed");
    if (i >= 2000) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  std::printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  return 0;
}

int ConnRate(const Args& a) {
  const auto to = Target(a.One("target"));
  const auto seconds = std::chrono::seconds(a.Int("seconds", 5));
  const int threads = a.Int("threads", 4);
  std::atomic<uint64_t> done{0}, failed{0};
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      while (Clock::now() - start < seconds) {
        const int fd = Connect(to);
        char c = 'c';
        if (fd >= 0 && SendAll(fd, &c, 1) && RecvAll(fd, &c, 1)) {
          ++done;
        } else {
          ++failed;
        }
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.0f\n", static_cast<double>(done) / secs);
  if (failed > 0) std::fprintf(stderr, "connrate: %llu connections failed\n", static_cast<unsigned long long>(failed.load()));
  return 0;
}

int Udp(const Args& a) {
  const auto to = Target(a.One("target"));
  const auto seconds = std::chrono::seconds(a.Int("seconds", 5));
  const int clients = a.Int("clients", 4);
  const int window = a.Int("window", 16);
  std::atomic<uint64_t> answers{0};
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) Die("udp connect");
      char buf[64];
      std::memset(buf, 'u', sizeof buf);
      uint64_t got = 0;
      while (Clock::now() - start < seconds) {
        for (int w = 0; w < window; ++w) ::send(fd, buf, sizeof buf, 0);
        for (int w = 0; w < window; ++w) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 20) <= 0) break;  // the rest were lost
          if (::recv(fd, buf, sizeof buf, 0) > 0) ++got;
        }
      }
      ::close(fd);
      answers += got;
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.0f\n", static_cast<double>(answers) / secs);
  return 0;
}

int Hold(const Args& a) {
  BlockSignals();
  const auto to = Target(a.One("target"));
  const int conns = a.Int("conns", 256);
  std::vector<int> fds;
  char buf[64];
  std::memset(buf, 'h', sizeof buf);
  for (int i = 0; i < conns; ++i) {
    const int fd = Connect(to);
    if (fd < 0 || !SendAll(fd, buf, sizeof buf) || !RecvAll(fd, buf, sizeof buf)) Die("hold: connection failed");
    fds.push_back(fd);
  }
  std::printf("holding\n");
  std::fflush(stdout);
  WaitForSignal();
  std::_Exit(0);
}

}  // namespace
}  // namespace tarno::bench

int main(int argc, char** argv) {
  using namespace tarno::bench;
  const Args a = Parse(argc, argv);
  if (a.cmd == "proxy") return Proxy(a);
  if (a.cmd == "bulk") return Bulk(a);
  if (a.cmd == "latency") return Latency(a);
  if (a.cmd == "connrate") return ConnRate(a);
  if (a.cmd == "udp") return Udp(a);
  if (a.cmd == "hold") return Hold(a);
  Die("unknown command " + a.cmd);
}
