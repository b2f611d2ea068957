// Exec of "true" in a guest through the whole road: the guest SSH dialer's tunnel over the
// sync service on loopback QUIC to a fake agent, the key exchange and login with a
// delegated certificate against the guest stand-in's real sshd, one session, the close.
// Prints p50 and p99 of the call's time with 1 and with 16 callers (target: p99 <= 500 ms),
// and the same with the tunnel replaced by a plain TCP connection to the sshd, which shows
// what the agent link adds to what the guest's sshd and shell cost.
//
//   tarno_vmssh_bench [--calls N]     (root: the guest sshd runs as another uid)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/mcpserver/runner.h"
#include "internal/mcpserver/vmdialer.h"
#include "internal/server/vmssh/guestworld_testutil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = tarno;

// A plain TCP connection to the guest's sshd standing in for the agent tunnel.
class DirectStream final : public t::server::vmssh::TCPStream {
 public:
  explicit DirectStream(int fd) : fd_(fd) {}
  ~DirectStream() override { ::close(fd_); }
  t::base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return t::base::Fail("recv failed");
    }
  }
  t::base::Status Write(std::string_view d) override {
    while (!d.empty()) {
      const ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return t::base::Fail("send failed");
      d.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  t::base::Status CloseWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return {};
  }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

class DirectDialer final : public t::server::vmssh::TCPDialer {
 public:
  explicit DirectDialer(std::string addr) : addr_(std::move(addr)) {}
  t::base::Result<std::unique_ptr<t::server::vmssh::TCPStream>> OpenTCP(
      const t::base::Context&, std::string_view, std::string_view, uint32_t) override {
    const size_t colon = addr_.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr_.substr(colon + 1))));
    ::inet_pton(AF_INET, addr_.substr(0, colon).c_str(), &a.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return t::base::Fail("connect failed");
    }
    return std::make_unique<DirectStream>(fd);
  }

 private:
  std::string addr_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs `calls` Execs spread over `callers` threads; the sorted call times.
std::vector<Clock::duration> Run(t::mcpserver::Runner& r, int callers, int calls, int& failures) {
  std::vector<std::vector<Clock::duration>> per(callers);
  std::vector<int> failed(callers, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = c; i < calls; i += callers) {
        const auto start = Clock::now();
        auto res = r.Exec(t::base::Context::Background(), "bench", "true", 60s);
        per[c].push_back(Clock::now() - start);
        if (!res || res->ExitCode != 0) {
          if (++failed[c] == 1) {
            std::fprintf(stderr, "exec failed: %s\n", res ? "exit status" : res.error().c_str());
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Clock::duration> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  for (int f : failed) failures += f;
  return all;
}

Clock::duration Quantile(const std::vector<Clock::duration>& sorted, double q) {
  if (sorted.empty()) return {};
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--calls") calls = std::atoi(argv[i + 1]);
  }
  auto world = t::server::vmssh::testutil::GuestWorld::Start(
      {.openssh_root = TARNO_GUEST_SSHD_DIR, .sftp_umask = ""});
  if (!world) {
    std::fprintf(stderr, "tarno_vmssh_bench: %s\n", world.error().c_str());
    return 2;
  }
  auto& g = **world;
  auto tenant = g.NewTenant(true);
  const std::string host = g.NewHost(tenant);
  g.ConnectAgent(host, true);
  const std::string vm = g.NewVM(tenant, host, "bench");
  if (!g.WaitGuestReady(host, vm)) {
    std::fprintf(stderr, "tarno_vmssh_bench: the guest never became ready\n");
    return 2;
  }
  if (auto st = g.Delegate(tenant); !st) {
    std::fprintf(stderr, "tarno_vmssh_bench: delegate: %s\n", st.error().c_str());
    return 2;
  }
  DirectDialer direct(g.GuestAddr(host, vm));
  t::server::vmssh::Dialer plain = g.DialerFor(tenant.id);
  plain.TCP = &direct;
  int failures = 0;
  for (auto [road, dialer] : {std::pair{"tunnel", g.DialerFor(tenant.id)}, std::pair{"direct-tcp", plain}}) {
    auto runner = t::mcpserver::NewRunner(t::mcpserver::SSHDialer(dialer));
    (void)Run(*runner, 1, 5, failures);  // warm-up: caches, page faults
    for (int callers : {1, 16}) {
      const auto start = Clock::now();
      auto times = Run(*runner, callers, calls, failures);
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("road=%s callers=%d calls=%zu p50=%.1fms p99=%.1fms max=%.1fms rate=%.1f/s\n",
                  road, callers, times.size(), Ms(Quantile(times, 0.50)),
                  Ms(Quantile(times, 0.99)), Ms(times.empty() ? Clock::duration{} : times.back()),
                  times.size() / secs);
    }
  }
  std::printf("failures=%d\n", failures);
  return failures == 0 ? 0 : 1;
}
