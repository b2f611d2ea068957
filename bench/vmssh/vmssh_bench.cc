// Exec of "true" in a guest through the whole road: the guest SSH dialer's tunnel over the
// sync service on loopback QUIC to a fake agent, the key exchange and login with a
// delegated certificate against the guest stand-in's real sshd, one session, the close.
// Prints p50 and p99 of the call's time with 1 and with 16 callers (target: p99 <= 500 ms).
//
//   tarno_vmssh_bench [--calls N]     (root: the guest sshd runs as another uid)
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
  if (!g.WaitGuestReady(host, g.NewVM(tenant, host, "bench"))) {
    std::fprintf(stderr, "tarno_vmssh_bench: the guest never became ready\n");
    return 2;
  }
  if (auto st = g.Delegate(tenant); !st) {
    std::fprintf(stderr, "tarno_vmssh_bench: delegate: %s\n", st.error().c_str());
    return 2;
  }
  auto runner = t::mcpserver::NewRunner(t::mcpserver::SSHDialer(g.DialerFor(tenant.id)));
  int failures = 0;
  (void)Run(*runner, 1, 5, failures);  // warm-up: caches, page faults
  for (int callers : {1, 16}) {
    const auto start = Clock::now();
    auto times = Run(*runner, callers, calls, failures);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("callers=%d calls=%zu p50=%.1fms p99=%.1fms max=%.1fms rate=%.1f/s\n", callers,
                times.size(), Ms(Quantile(times, 0.50)), Ms(Quantile(times, 0.99)),
                Ms(times.empty() ? Clock::duration{} : times.back()), times.size() / secs);
  }
  std::printf("failures=%d\n", failures);
  return failures == 0 ? 0 : 1;
}
