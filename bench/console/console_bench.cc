// The serial console through the whole chain (run.sh: root, in a network namespace of its
// own): a browser-like WebSocket client, the real tarno-server, the real tarno-agent and
// tarno-fakehv guests made through the API.
//   echo        keystroke echo round trip p50/p99 on one open console, then over 50 open
//               consoles on 5 VMs (each keystroke on the next console in turn)
//   flood       output throughput of "!flood" to one reading browser, from guests whose
//               serial ports run at 16, 32 and 64 MiB/s and at memory speed
//   paste       a 16 MiB paste in (one message), until its echo is back (the echoing
//               guest's port at memory speed unless --paste-rate)
//   footprint   server and agent resident memory and CPU per open console (50 open, idle
//               for a while, then each typing)
//
//   tarno_console_bench [--samples N] [--flood-mib N] [--serial-rates R1,R2,...]
//                       [--paste-rate R] [--only echo,flood,paste,footprint]
//   (the flooding and the echoing guests' serial speeds in bytes per second; 0 is memory
//   speed)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "test/e2e/consolechain.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "console_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(base::Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  return std::move(*r);
}
void Must(base::Status st, const std::string& what) {
  if (!st) Die(what + ": " + st.error().Text());
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Percentiles(std::vector<Clock::duration> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return Ms(v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]);
  };
  return fmt::format("p50 {:.3f} ms  p99 {:.3f} ms  max {:.3f} ms  (n={})", at(0.50), at(0.99),
                     Ms(v.back()), v.size());
}

// Resident memory (KiB) and CPU time (s, user + system) of a process.
struct Usage {
  long rss_kib = 0;
  double cpu_s = 0;
};
Usage Measure(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss_kib = std::atol(line.c_str() + 6);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  if (f.size() > 13) {
    u.cpu_s = static_cast<double>(std::stol(f[11]) + std::stol(f[12])) /
              static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return u;
}

// Drops what a console has received so far (the read loop keeps reading).
void Drain(WsClient& ws) {
  while (true) {
    auto r = ws.Read(0ms);
    if (!r || r->closed) return;
  }
}

// One keystroke and its echo on `ws`; the time it took.
Clock::duration Keystroke(WsClient& ws, char key) {
  const auto start = Clock::now();
  Must(ws.Send(std::string(1, key)), "send keystroke");
  std::string got;
  Must(ws.ReadUntil(std::string(1, key), got, 20s), "echo");
  return Clock::now() - start;
}

void Echo(ConsoleChain& chain, const std::vector<std::string>& vms, int samples) {
  auto one = Must(chain.Open(vms[0]), "open console");
  std::string got;
  Must(one->ReadUntil("\r\n", got, 20s), "banner");
  for (int i = 0; i < 20; i++) Keystroke(*one, 'w');  // warm-up
  std::vector<Clock::duration> lat;
  for (int i = 0; i < samples; i++) lat.push_back(Keystroke(*one, static_cast<char>('a' + i % 26)));
  std::printf("echo, 1 open console:    %s\n", Percentiles(lat).c_str());
  one.reset();

  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 50; i++) {
    open.push_back(Must(chain.Open(vms[i % vms.size()]), "open console"));
    got.clear();
    Must(open.back()->ReadUntil("\r\n", got, 20s), "banner");
  }
  lat.clear();
  for (int i = 0; i < samples; i++) {
    WsClient& ws = *open[i % open.size()];
    Drain(ws);  // the echoes of the other viewers of its VM
    lat.push_back(Keystroke(ws, static_cast<char>('a' + i % 26)));
  }
  std::printf("echo, 50 open consoles:  %s\n", Percentiles(lat).c_str());
}

std::string RateText(long rate) {
  return rate == 0 ? "memory speed" : fmt::format("{} MiB/s", rate >> 20);
}

void Flood(ConsoleChain& chain, const std::string& vm, size_t mib, long rate) {
  auto ws = Must(chain.Open(vm), "open console");
  std::string got;
  Must(ws->ReadUntil("\r\n", got, 20s), "banner");
  const std::string cmd = fmt::format("!flood {}\n", mib << 20);
  const size_t want = cmd.size() + (mib << 20);
  got.clear();
  got.reserve(want);
  const auto start = Clock::now();
  Must(ws->Send(cmd), "send flood");
  auto st = ws->ReadBytes(want, got, 32 * 1024, 20s);
  const auto took = Clock::now() - start;
  if (!st) {
    std::printf("flood %zu MiB, guest at %s: the viewer was let go after %.1f MiB (%s)\n", mib,
                RateText(rate).c_str(), static_cast<double>(got.size()) / (1 << 20),
                st.error().Text().c_str());
    return;
  }
  std::printf("flood %zu MiB out, guest at %s: %.1f MiB/s (%.0f ms)\n", mib, RateText(rate).c_str(),
              static_cast<double>(want) / (1 << 20) / std::chrono::duration<double>(took).count(),
              Ms(took));
}

void Paste(ConsoleChain& chain, const std::string& vm) {
  auto ws = Must(chain.Open(vm), "open console");
  std::string got;
  Must(ws->ReadUntil("\r\n", got, 20s), "banner");
  const std::string paste(16u << 20, 'p');
  got.clear();
  got.reserve(paste.size());
  const auto start = Clock::now();
  base::Status sent;
  std::thread sender([&] { sent = ws->Send(paste); });
  auto st = ws->ReadBytes(paste.size(), got, 32 * 1024, 20s);
  const auto took = Clock::now() - start;
  sender.join();
  if (!st) {
    std::printf("paste 16 MiB: echo cut after %.1f MiB (%s)%s\n",
                static_cast<double>(got.size()) / (1 << 20), st.error().Text().c_str(),
                sent ? "" : "; the paste was not taken whole");
    return;
  }
  std::printf("paste 16 MiB in, echoed:  %.1f MiB/s (%.0f ms)\n",
              16 / std::chrono::duration<double>(took).count(), Ms(took));
}

void Footprint(ConsoleChain& chain, const std::vector<std::string>& vms) {
  // Settled first: no console open.
  std::this_thread::sleep_for(2s);
  const Usage s0 = Measure(chain.server_pid()), a0 = Measure(chain.agent_pid());
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 50; i++) {
    open.push_back(Must(chain.Open(vms[i % vms.size()]), "open console"));
    std::string got;
    Must(open.back()->ReadUntil("\r\n", got, 20s), "banner");
  }
  std::this_thread::sleep_for(5s);  // idle, all open
  const Usage s1 = Measure(chain.server_pid()), a1 = Measure(chain.agent_pid());
  for (int round = 0; round < 10; round++) {
    for (auto& ws : open) {
      Drain(*ws);
      Keystroke(*ws, 'k');
    }
  }
  const Usage s2 = Measure(chain.server_pid()), a2 = Measure(chain.agent_pid());
  auto per = [](long kib) { return static_cast<double>(kib) / 50; };
  std::printf("resident per open console: server %.0f KiB, agent %.0f KiB (50 open; %ld and %ld KiB before)\n",
              per(s1.rss_kib - s0.rss_kib), per(a1.rss_kib - a0.rss_kib), s0.rss_kib, a0.rss_kib);
  std::printf("cpu, 50 open idle for 5 s: server %.3f s, agent %.3f s\n", s1.cpu_s - s0.cpu_s,
              a1.cpu_s - a0.cpu_s);
  std::printf("cpu per keystroke (500 over 50 consoles, echo to 10 viewers each): server %.0f us, agent %.0f us\n",
              (s2.cpu_s - s1.cpu_s) * 1e6 / 500, (a2.cpu_s - a1.cpu_s) * 1e6 / 500);
}

int Main(int argc, char** argv) {
  int samples = 500;
  size_t flood_mib = 64;
  std::vector<long> rates = {16L << 20, 32L << 20, 64L << 20, 0};
  long paste_rate = 0;
  std::string only = "echo,flood,paste,footprint";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--samples") {
      samples = std::stoi(next());
    } else if (a == "--flood-mib") {
      flood_mib = std::stoul(next());
    } else if (a == "--only") {
      only = next();
    } else if (a == "--paste-rate") {
      paste_rate = std::stol(next());
    } else if (a == "--serial-rates") {
      rates.clear();
      std::istringstream in(next());
      for (std::string r; std::getline(in, r, ',');) rates.push_back(std::stol(r));
    } else {
      Die("unknown argument " + a);
    }
  }
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  auto chain = Must(ConsoleChain::Start(/*debug_log=*/false), "start the chain");
  std::vector<std::string> vms;
  for (int i = 0; i < 5; i++) {
    vms.push_back(Must(chain->CreateVM(fmt::format("bench{}", i)), "create VM"));
  }
  // One flooding guest per serial speed (0: memory speed), and one that echoes a paste as
  // fast as it comes.
  std::vector<std::string> floods;
  for (size_t i = 0; i < rates.size(); i++) {
    floods.push_back(Must(chain->CreateVM(fmt::format("flood{}", i), {{"serial_rate", rates[i]}}), "create VM"));
  }
  const std::string paste = Must(chain->CreateVM("paste", {{"serial_rate", paste_rate}}), "create VM");
  auto run = [&](std::string_view part) { return only.find(part) != std::string::npos; };
  if (run("echo")) Echo(*chain, vms, samples);
  if (run("flood")) {
    for (size_t i = 0; i < rates.size(); i++) Flood(*chain, floods[i], flood_mib, rates[i]);
  }
  if (run("paste")) Paste(*chain, paste);
  if (run("footprint")) Footprint(*chain, vms);
  return 0;
}

}  // namespace
}  // namespace tarno::e2e

int main(int argc, char** argv) { return tarno::e2e::Main(argc, argv); }
