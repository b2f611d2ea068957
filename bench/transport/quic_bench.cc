// Benchmarks of the QUIC transport on loopback:
//   throughput   one stream, one direction, as fast as it goes
//   frame        the time to move one 4 MiB frame (WriteMsg to ReadMsg), median and worst
//   idle         the listener's CPU with 1,000 idle connections (keep-alive 10 s)
//   handshakes   completed handshakes per second, and the listener's CPU per handshake
//
// Clients of the idle and handshake runs live in a child process (this program started
// again with --client-...), so that getrusage of this process counts the listener alone.
//
//   compare      QUIC throughput and frame time against TLS 1.3 over TCP (tls_anchor.h),
//                alternating, --rounds times
//
//   tarno_transport_bench [throughput|frame|idle|handshakes|compare]... [--idle-seconds N]
//       [--rounds N] [--seconds N]
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/transport/tls_anchor.h"
#include "internal/base/malloc_policy.h"
#include "internal/pb/pb.h"
#include "internal/transport/cert.h"
#include "internal/transport/framing.h"
#include "internal/transport/quic.h"

extern char** environ;

namespace tarno::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "quic_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}

struct Server {
  std::string pin;
  std::unique_ptr<Listener> ln;
};

Server StartServer() {
  auto cert = Must(GenerateServerCert(), "certificate");
  auto tls = Must(ServerTLS(cert.cert_pem, cert.key_pem), "server tls");
  Server s;
  s.pin = Must(CertFingerprint(cert.cert_pem), "fingerprint");
  s.ln = Must(Listen("127.0.0.1:0", tls, SyncQUICConfig()), "listen");
  return s;
}

struct Pair {
  std::shared_ptr<Connection> client, server;
};

Pair Connect(Server& s) {
  auto ctx = base::Context::Background().WithTimeout(10s);
  auto acc = std::async(std::launch::async, [&] { return s.ln->Accept(ctx); });
  auto c = Must(Dial(ctx, s.ln->Addr(), ClientTLS(s.pin), SyncQUICConfig()), "dial");
  return {c, Must(acc.get(), "accept")};
}

// Moves bytes from `w` to `r` for `run` (after a second of warm-up: slow start) and
// returns Gbit/s. `close_write` ends the writer's side once the time is up.
double MeasureThroughput(Writer& w, const std::function<void()>& close_write, Reader& r,
                         Clock::duration run) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string chunk(256 << 10, 'b');
    while (!stop.load()) {
      if (!w.Write(chunk)) Die("write");
    }
    close_write();
  });
  std::vector<char> buf(256 << 10);
  uint64_t total = 0;
  auto t0 = Clock::now();
  auto measure_from = t0 + 1s;
  uint64_t at_start = 0;
  bool started = false;
  Clock::time_point t_start;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) break;
    total += *n;
    auto now = Clock::now();
    if (!started && now >= measure_from) {
      started = true;
      at_start = total;
      t_start = now;
    }
    if (now >= t0 + run + 1s) stop.store(true);
  }
  auto elapsed = Seconds(Clock::now() - t_start);
  writer.join();
  return static_cast<double>(total - at_start) * 8 / elapsed / 1e9;
}

// Nanoseconds each live thread of this process has waited for a CPU while runnable.
std::map<int, uint64_t> RunqueueWait() {
  std::map<int, uint64_t> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      unsigned long long run = 0, wait = 0;
      if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) out[std::atoi(e->d_name)] = wait;
      std::fclose(f);
    }
  }
  closedir(d);
  return out;
}

// CPU seconds of all threads of this process, its minor page faults and its threads' waits
// for a CPU so far.
struct Usage {
  double cpu = 0;
  long faults = 0;
  std::map<int, uint64_t> waits;
};

Usage UsageNow() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          ru.ru_minflt, RunqueueWait()};
}

// Milliseconds the threads alive at `to` waited for a CPU since `from` (threads that ended
// in between are not counted).
double WaitedMs(const Usage& from, const Usage& to) {
  uint64_t ns = 0;
  for (const auto& [tid, w] : to.waits) {
    auto it = from.waits.find(tid);
    ns += it == from.waits.end() ? w : w - std::min(w, it->second);
  }
  return static_cast<double>(ns) / 1e6;
}

struct FrameStats {
  double median_ms = 0, best_ms = 0, worst_ms = 0;
  double cpu_ms = 0;     // per frame, all threads of both ends
  double faults = 0;     // minor page faults per frame
  double wait_ms = 0;    // per frame, runnable threads waiting for a CPU
  size_t frames = 0;
};

// Sends 4 MiB frames from `w` to `r` one at a time (WriteMsg to ReadMsg), 40 of them, the
// first 5 only warming the windows up.
FrameStats MeasureFrames(Writer& w, Reader& r) {
  pb::AgentMessage big;
  auto* q = big.mutable_report()->add_quarantined();
  q->set_vmspec_json(std::string(DefaultMaxFrame - 64, 'f'));
  std::vector<double> ms;
  Usage u0;
  for (int i = 0; i < 40; ++i) {
    if (i == 5) u0 = UsageNow();
    auto t0 = Clock::now();
    auto sent = std::async(std::launch::async, [&] { return WriteMsg(w, big); });
    pb::AgentMessage got;
    if (auto st = ReadMsg(r, got, DefaultMaxFrame); !st) Die(st.error().Text());
    auto t1 = Clock::now();
    if (!sent.get()) Die("write frame");
    if (i >= 5) ms.push_back(Seconds(t1 - t0) * 1000);
  }
  const Usage u1 = UsageNow();
  const double n = static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2],
          ms.front(),
          ms.back(),
          (u1.cpu - u0.cpu) * 1000 / n,
          static_cast<double>(u1.faults - u0.faults) / n,
          WaitedMs(u0, u1) / n,
          ms.size()};
}

// A QUIC stream from client to server, its first byte already across.
struct QuicStreams {
  Server s;
  Pair p;
  std::shared_ptr<Stream> cs, ss;
};

std::unique_ptr<QuicStreams> OpenQuicStream() {
  auto q = std::make_unique<QuicStreams>();
  q->s = StartServer();
  q->p = Connect(q->s);
  auto ctx = base::Context::Background();
  q->cs = Must(q->p.client->OpenStream(ctx), "open");
  if (!q->cs->Write("x")) Die("write");
  q->ss = Must(q->p.server->AcceptStream(ctx), "accept stream");
  char one;
  if (!ReadFull(*q->ss, std::span<char>(&one, 1))) Die("first byte");
  return q;
}

bench::TlsPair OpenTls() {
  auto cert = Must(GenerateServerCert(), "certificate");
  return bench::ConnectTls(cert.cert_pem, cert.key_pem);
}

double QuicThroughput(Clock::duration run) {
  auto q = OpenQuicStream();
  return MeasureThroughput(*q->cs, [&] { (void)q->cs->CloseWrite(); }, *q->ss, run);
}

double TlsThroughput(Clock::duration run) {
  auto t = OpenTls();
  return MeasureThroughput(*t.client, [&] { t.client->CloseWrite(); }, *t.server, run);
}

FrameStats QuicFrames() {
  auto q = OpenQuicStream();
  return MeasureFrames(*q->cs, *q->ss);
}

FrameStats TlsFrames() {
  auto t = OpenTls();
  return MeasureFrames(*t.client, *t.server);
}

void Throughput(Clock::duration run) {
  double gbit = QuicThroughput(run);
  std::printf("throughput: %.2f Gbit/s (%.0f MiB/s) on one stream\n", gbit,
              gbit * 1e9 / 8 / (1 << 20));
}

std::string Loadavg() {
  std::string s;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, f)) s = buf;
    std::fclose(f);
  }
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void PrintFrames(const char* what, const FrameStats& f) {
  std::printf("%s 4 MiB frame: median %.1f ms, best %.1f ms, worst %.1f ms (%zu frames); "
              "per frame cpu %.1f ms, %.1f ms waiting for a cpu, %.0f page faults; load %s\n",
              what, f.median_ms, f.best_ms, f.worst_ms, f.frames, f.cpu_ms, f.wait_ms, f.faults,
              Loadavg().c_str());
}

// Median and spread (lowest, highest) of a few figures.
std::string Summary(std::vector<double> v, const char* fmt) {
  std::sort(v.begin(), v.end());
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, v[v.size() / 2], v.front(), v.back());
  return buf;
}

// QUIC against the TLS-over-TCP anchor, alternating, `rounds` times; prints each round and
// the ratios' median and spread, with the load average beside every figure.
void Compare(int rounds, Clock::duration run) {
  std::vector<double> tput_ratio, frame_ratio, quic_frame;
  for (int i = 1; i <= rounds; ++i) {
    double q = QuicThroughput(run);
    double t = TlsThroughput(run);
    FrameStats qf = QuicFrames();
    FrameStats tf = TlsFrames();
    tput_ratio.push_back(q / t);
    frame_ratio.push_back(tf.median_ms / qf.median_ms);
    quic_frame.push_back(qf.median_ms);
    std::printf("round %d: quic %.2f Gbit/s, tls %.2f Gbit/s (%.2fx); 4 MiB frame quic %.2f ms "
                "(cpu %.1f, wait %.1f ms), tls %.2f ms (cpu %.1f, wait %.1f ms); load %s\n",
                i, q, t, q / t, qf.median_ms, qf.cpu_ms, qf.wait_ms, tf.median_ms, tf.cpu_ms,
                tf.wait_ms, Loadavg().c_str());
    std::fflush(stdout);
  }
  std::printf("%s\n", Summary(tput_ratio, "throughput quic/tls: median %.2fx (%.2f to %.2f)").c_str());
  std::printf("%s\n", Summary(quic_frame, "quic 4 MiB frame: median %.2f ms (%.2f to %.2f)").c_str());
  std::printf("%s\n",
              Summary(frame_ratio, "frame speed quic/tls: median %.2fx (%.2f to %.2f)").c_str());
}

// Runs this program again as a client; returns its pid and a pipe to read its output.
pid_t SpawnClient(const std::vector<std::string>& args, int& out_fd, int& in_fd) {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) Die("spawn");
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(in[0]);
  out_fd = out[0];
  in_fd = in[1];
  return pid;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void Idle(int seconds) {
  constexpr int kConns = 1000;
  Server s = StartServer();
  std::vector<std::shared_ptr<Connection>> conns;
  std::thread acceptor([&] {
    auto ctx = base::Context::Background().WithTimeout(120s);
    for (int i = 0; i < kConns; ++i) conns.push_back(Must(s.ln->Accept(ctx), "accept"));
  });
  int out, in;
  pid_t pid = SpawnClient({"--client-idle", s.ln->Addr(), s.pin, std::to_string(kConns)}, out, in);
  acceptor.join();
  if (ReadLine(out) != "ready") Die("idle clients failed");
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = CpuSeconds() - cpu0;
  double wall = Seconds(Clock::now() - t0);
  size_t alive = 0;
  for (auto& c : conns) alive += c->GetCloseInfo() ? 0 : 1;
  close(in);  // the clients leave
  waitpid(pid, nullptr, 0);
  close(out);
  std::printf("idle: %d connections on one listener: %.2f %% of one core over %.0f s (%zu still open)\n",
              kConns, cpu / wall * 100, wall, alive);
}

int ClientIdle(const std::string& addr, const std::string& pin, int n) {
  std::vector<std::shared_ptr<Connection>> conns;
  auto ctx = base::Context::Background().WithTimeout(120s);
  for (int i = 0; i < n; ++i) {
    conns.push_back(Must(Dial(ctx, addr, ClientTLS(pin), SyncQUICConfig()), "dial"));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  // Leave at once: closing 1,000 connections one by one would only slow the benchmark.
  std::_Exit(0);
}

void Handshakes() {
  constexpr int kSeconds = 5;
  constexpr int kThreads = 16;
  Server s = StartServer();
  std::atomic<uint64_t> accepted{0};
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    // The clients close; held connections are let go once they have.
    std::deque<std::shared_ptr<Connection>> held;
    while (!stop.load()) {
      auto ctx = base::Context::Background().WithTimeout(500ms);
      if (auto c = s.ln->Accept(ctx)) {
        accepted++;
        held.push_back(std::move(*c));
      }
      while (!held.empty() && held.front()->GetCloseInfo()) held.pop_front();
    }
  });
  int out, in;
  double cpu0 = CpuSeconds();
  pid_t pid = SpawnClient({"--client-handshakes", s.ln->Addr(), s.pin, std::to_string(kSeconds),
                           std::to_string(kThreads)},
                          out, in);
  std::string line = ReadLine(out);
  double cpu = CpuSeconds() - cpu0;
  close(in);
  waitpid(pid, nullptr, 0);
  close(out);
  stop.store(true);
  acceptor.join();
  uint64_t n = std::strtoull(line.c_str(), nullptr, 10);
  std::printf("handshakes: %.0f per second (%d dialing threads, %llu in %d s); listener CPU "
              "%.2f ms per handshake\n",
              static_cast<double>(n) / kSeconds, kThreads, static_cast<unsigned long long>(n),
              kSeconds, n ? cpu / static_cast<double>(n) * 1000 : 0.0);
}

int ClientHandshakes(const std::string& addr, const std::string& pin, int seconds, int threads) {
  std::atomic<uint64_t> done{0};
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(seconds + 30));
      while (Clock::now() < until) {
        auto c = Dial(ctx, addr, ClientTLS(pin), SyncQUICConfig());
        if (!c) Die("dial: " + c.error().Text());
        done++;
        (*c)->Close(0, "");  // dropping it leaves the closing period to the transport
      }
    });
  }
  for (auto& t : ts) t.join();
  std::printf("%llu\n", static_cast<unsigned long long>(done.load()));
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace tarno::transport

int main(int argc, char** argv) {
  using namespace tarno::transport;
  tarno::base::SetMallocPolicy();  // as both programs do
  // Every dialed connection has a socket, an epoll and an eventfd.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--client-idle" && args.size() == 4) {
    return ClientIdle(args[1], args[2], std::stoi(args[3]));
  }
  if (!args.empty() && args[0] == "--client-handshakes" && args.size() == 5) {
    return ClientHandshakes(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]));
  }
  int idle_seconds = 20;
  int rounds = 3;
  int run_seconds = 5;
  std::vector<std::string> which;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--idle-seconds" && i + 1 < args.size()) {
      idle_seconds = std::stoi(args[++i]);
    } else if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::stoi(args[++i]);
    } else if (args[i] == "--seconds" && i + 1 < args.size()) {
      run_seconds = std::stoi(args[++i]);
    } else {
      which.push_back(args[i]);
    }
  }
  if (which.empty()) which = {"throughput", "frame", "idle", "handshakes"};
  for (const auto& w : which) {
    if (w == "throughput") {
      Throughput(std::chrono::seconds(run_seconds));
    } else if (w == "frame") {
      PrintFrames("quic", QuicFrames());
    } else if (w == "compare") {
      Compare(rounds, std::chrono::seconds(run_seconds));
    } else if (w == "idle") {
      Idle(idle_seconds);
    } else if (w == "handshakes") {
      Handshakes();
    } else {
      std::fprintf(stderr, "unknown benchmark %s\n", w.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
