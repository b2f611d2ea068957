// Benchmarks of host networking, run inside a network namespace of their own (run.sh):
//   dhcp    DISCOVER+REQUEST exchanges per second against the DHCP server over 1,000
//           reserved MACs, closed loop from CLIENTS threads on loopback, and the p50/p99
//           time from a request to its reply
//   flood   the process's threads and resident memory while unreserved MACs flood the
//           server for a few seconds, and a reserved client's exchange during the flood
//   taps    CreateTap and DeleteTap p50/p99 through the real ip command, one VM at a time
//           and four at once, beside the cost of one ip run
//
//   tarno_hostnet_bench [dhcp|flood|taps]... [--clients N] [--seconds S] [--taps N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/dhcp/server.h"
#include "internal/agent/exec/exec.h"
#include "internal/agent/netenv/net.h"

namespace tarno::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// std::exit ends the whole process even when a worker thread calls this, so one failed setup step
// stops the run instead of leaving partial figures.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "hostnet_bench: %s\n", what.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy, so sorting leaves the caller's samples in the order they were taken. The
// index is the quantile times the sample count, cut to a whole number: with 40 samples p50 is
// element 20, and p99 is element 39, which is also the maximum.
std::string Percentiles(std::vector<Clock::duration> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return Ms(v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]); };
  return fmt::format("p50 {:.3f} ms  p99 {:.3f} ms  max {:.3f} ms  (n={})", at(0.50), at(0.99), Ms(v.back()), v.size());
}

// The low 24 bits of n fill the last three bytes, so Mac(999) is 52:54:00:00:03:e7. The first byte
// keeps the reserved clients (0x52) apart from the flood's senders (0x02), whatever n is.
dhcp::HardwareAddr Mac(uint32_t n, uint8_t first = 0x52) {
  return {first, 0x54, 0x00, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// A client socket on loopback; the server answers a sender with an address at that address.
class Client {
 public:
  Client() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and several clients can run side by side,
    // each receiving only the replies sent to its own port.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("client socket");
    to_.sin_family = AF_INET;
    to_.sin_port = htons(dhcp::kServerPort);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Client() { ::close(fd_); }
  // The send never blocks and its result is ignored: a datagram the socket cannot take is simply
  // lost, and a caller that waits for the answer sees that as a timeout in Await.
  void Send(const std::vector<uint8_t>& d) {
    ::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // Waits for the reply to `xid` of type `type`.
  bool Await(uint32_t xid, dhcp::MessageType type, std::chrono::milliseconds within) {
    // The deadline is fixed once, so unrelated or undecodable datagrams use up the waiting time
    // and cannot extend it.
    const auto deadline = Clock::now() + within;
    uint8_t buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout and an interrupted poll both go back to the deadline check, which alone decides
      // when to give up.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto m = dhcp::Decode(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      // The xid discards late replies to an earlier exchange that timed out on this socket. The
      // type is needed as well, because the OFFER and the ACK of one exchange carry the same xid.
      if (m && m->xid == xid && m->Type() == type) return true;
    }
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

std::vector<uint8_t> Request(dhcp::MessageType type, const dhcp::HardwareAddr& mac, uint32_t xid) {
  dhcp::Message m;
  m.xid = xid;
  m.SetClientHWAddr(mac);
  m.SetType(type);
  // The client identifier is a hardware type byte, 1 for Ethernet, followed by the six bytes of
  // the MAC.
  m.options[dhcp::kOptClientID] = {1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]};
  return dhcp::Encode(m);
}

std::unique_ptr<dhcp::Server> StartServer(const base::Context& ctx, int reserved) {
  auto s = std::make_unique<dhcp::Server>("lo", "10.64.0.0/16", dhcp::IPv4{10, 64, 0, 1}, dhcp::IPv4{255, 255, 0, 0},
                                          std::vector<dhcp::IPv4>{{1, 1, 1, 1}, {9, 9, 9, 9}}, 12h);
  // Reserves Mac(0) up to Mac(reserved - 1) before the server starts. The benchmarks take their
  // client numbers modulo 1000 to stay inside this range.
  for (int i = 0; i < reserved; ++i) {
    if (!s->Reserve(Mac(static_cast<uint32_t>(i)))) Die("reserve");
  }
  if (auto st = s->Start(ctx); !st) Die(st.error().Text());
  return s;
}

// One DISCOVER+REQUEST exchange; the two reply times, or false when a reply went missing.
bool Exchange(Client& c, const dhcp::HardwareAddr& mac, uint32_t xid, std::vector<Clock::duration>& lat) {
  // The clock starts before the message is built, so each time includes encoding the request and
  // decoding the reply.
  auto t0 = Clock::now();
  c.Send(Request(dhcp::MessageType::kDiscover, mac, xid));
  if (!c.Await(xid, dhcp::MessageType::kOffer, 1s)) return false;
  auto t1 = Clock::now();
  c.Send(Request(dhcp::MessageType::kRequest, mac, xid));
  if (!c.Await(xid, dhcp::MessageType::kAck, 1s)) return false;
  auto t2 = Clock::now();
  // Both times are stored only once the ACK is in, so a lost exchange adds no samples and a
  // complete one adds two.
  lat.push_back(t1 - t0);
  lat.push_back(t2 - t1);
  return true;
}

void BenchDHCP(int clients, double seconds) {
  const auto ctx = base::Context::Background().WithCancel();
  auto server = StartServer(ctx, 1000);
  std::atomic<bool> stop = false;
  std::atomic<uint64_t> exchanges = 0, lost = 0;
  std::mutex mu;
  std::vector<Clock::duration> all;
  std::vector<std::jthread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      Client c;
      std::vector<Clock::duration> lat;
      // Thread t starts at t and steps by the number of clients. With 4 clients, thread 1 uses 1,
      // 5, 9 and so on, so no two threads share a MAC.
      uint32_t i = static_cast<uint32_t>(t);
      while (!stop) {
        const uint32_t mac = i % 1000;
        // The thread number sits in the top byte of the xid and the counter in the low 24 bits:
        // thread 2 at i = 6 sends 0x02000006.
        if (Exchange(c, Mac(mac), (static_cast<uint32_t>(t) << 24) | (i & 0xffffff), lat)) {
          ++exchanges;
        } else {
          ++lost;
        }
        i += static_cast<uint32_t>(clients);
      }
      // Samples stay local to the thread until it ends, so the lock does not disturb the measured
      // loop.
      std::lock_guard lk(mu);
      all.insert(all.end(), lat.begin(), lat.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The loops watch this flag and not the jthread's stop token, so it must be set before clear()
  // joins the threads. Only after the join is `all` complete.
  stop = true;
  threads.clear();
  // Measured after the join, because threads may still finish an exchange after the flag is set,
  // and those exchanges are counted too.
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("dhcp: %d clients, 1000 reserved MACs: %.0f exchanges/s (target >= 5000), %lu lost\n", clients,
              static_cast<double>(exchanges) / took, static_cast<unsigned long>(lost.load()));
  std::printf("dhcp: reply latency %s\n", Percentiles(all).c_str());
}

// Threads and VmRSS (kB) of this process.
std::pair<long, long> ThreadsAndRSS() {
  std::ifstream in("/proc/self/status");
  long threads = 0, rss = 0;
  for (std::string line; std::getline(in, line);) {
    // stol skips the blanks after the label and stops at the first character that is not a digit,
    // so the "kB" after VmRSS does no harm.
    if (line.starts_with("Threads:")) threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
  }
  return {threads, rss};
}

void BenchFlood(double seconds) {
  const auto ctx = base::Context::Background().WithCancel();
  auto server = StartServer(ctx, 1000);
  // Taken with the server already running and its reservations made, so the later figures show
  // what the flood adds.
  const auto [threads0, rss0] = ThreadsAndRSS();
  std::atomic<bool> stop = false;
  std::atomic<uint64_t> sent = 0;
  std::vector<std::jthread> flooders;
  for (int t = 0; t < 2; ++t) {
    flooders.emplace_back([&, t] {
      Client c;
      // The two senders start 1,048,576 numbers apart, so the server keeps seeing new MACs from
      // both.
      uint32_t n = static_cast<uint32_t>(t) << 20;
      while (!stop) {
        // Nobody waits for an answer here, so the rate is set by the sender and not by the server.
        c.Send(Request(dhcp::MessageType::kDiscover, Mac(n, 0x02), n));  // never reserved
        ++n;
        ++sent;
      }
    });
  }
  long max_threads = 0, max_rss = 0, min_rss = LONG_MAX;
  std::vector<Clock::duration> during;
  Client probe;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  uint32_t xid = 1;
  int lost = 0;
  while (Clock::now() < until) {
    const auto [th, rss] = ThreadsAndRSS();
    max_threads = std::max(max_threads, th);
    max_rss = std::max(max_rss, rss);
    min_rss = std::min(min_rss, rss);
    // Each round uses the next reserved MAC. A missing reply holds the loop for up to a second, so
    // thread and memory samples get sparser when exchanges are lost.
    if (!Exchange(probe, Mac(xid % 1000), xid, during)) ++lost;
    ++xid;
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  flooders.clear();
  std::printf("flood: %.0f unreserved DISCOVERs/s sent for %.0f s\n", static_cast<double>(sent) / seconds, seconds);
  std::printf("flood: threads %ld before, at most %ld during (2 of them the flood's own senders)\n", threads0,
              max_threads);
  std::printf("flood: VmRSS %ld kB before, %ld..%ld kB during\n", rss0, min_rss, max_rss);
  // xid starts at 1 and grows by one per attempt, so xid - 1 is the number of exchanges tried.
  std::printf("flood: a reserved client meanwhile: %s, %d of %u exchanges lost\n", Percentiles(during).c_str(), lost,
              xid - 1);
}

void BenchTaps(int per_mode) {
  auto net = netenv::Net::New(exec::HostRunner(), "10.77.0.0/16", {});
  if (!net) Die(net.error().Text());
  const auto ctx = base::Context::Background();
  if (auto st = (*net)->EnsureBridge(ctx); !st) Die(st.error().Text());
  // What one run of the ip program costs on this machine right now: CreateTap is four runs,
  // DeleteTap two plus the kernel's removal of the link.
  std::vector<Clock::duration> ip_runs;
  const exec::Runner run = exec::HostRunner();
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    // The link must exist by now, or ip fails and the benchmark ends; that is why EnsureBridge
    // comes first.
    if (auto out = run(ctx, "ip", {"link", "show", "dev", "tarno0"}); !out.status) Die(out.status.error().Text());
    ip_runs.push_back(Clock::now() - t0);
  }
  std::printf("taps: one ip run %s\n", Percentiles(ip_runs).c_str());
  for (int parallel : {1, 4}) {
    std::mutex mu;
    std::vector<Clock::duration> creates, deletes;
    std::vector<std::jthread> workers;
    for (int w = 0; w < parallel; ++w) {
      workers.emplace_back([&, w] {
        std::vector<Clock::duration> c, d;
        // The division drops the remainder: 40 taps give four workers 10 each, and so do 42.
        for (int i = 0; i < per_mode / parallel; ++i) {
          // The id is 32 hex digits, with the worker and the round in front. Worker 1 in round 10
          // gets 0100000a and 24 zeros, so no two VMs of one pass share an id.
          const std::string vm = fmt::format("{:02x}{:06x}{:024x}", w, i, 0);
          auto ip = (*net)->ReserveIP(vm);
          if (!ip) Die(ip.error().Text());
          // The address is reserved before the clock starts, so CreateTap is timed alone.
          auto t0 = Clock::now();
          if (auto st = (*net)->CreateTap(ctx, vm, *ip, ""); !st) Die(st.error().Text());
          auto t1 = Clock::now();
          if (auto st = (*net)->DeleteTap(ctx, vm); !st) Die(st.error().Text());
          auto t2 = Clock::now();
          c.push_back(t1 - t0);
          d.push_back(t2 - t1);
        }
        std::lock_guard lk(mu);
        creates.insert(creates.end(), c.begin(), c.end());
        deletes.insert(deletes.end(), d.begin(), d.end());
      });
    }
    // Joins the workers, so both vectors are complete before they are read.
    workers.clear();
    std::printf("taps, %d at once: CreateTap %s (target p99 <= 100 ms)\n", parallel, Percentiles(creates).c_str());
    std::printf("taps, %d at once: DeleteTap %s (target p99 <= 150 ms)\n", parallel, Percentiles(deletes).c_str());
  }
}

}  // namespace
}  // namespace tarno::agent

int main(int argc, char** argv) {
  using namespace tarno::agent;
  std::vector<std::string> runs;
  int clients = 4, taps = 40;
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--clients" && i + 1 < argc) {
      clients = std::stoi(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (a == "--taps" && i + 1 < argc) {
      taps = std::stoi(argv[++i]);
    } else {
      // Whatever is not a flag with a value counts as a run name, so a trailing "--taps" without a
      // number ends in "unknown run --taps".
      runs.push_back(a);
    }
  }
  if (runs.empty()) runs = {"dhcp", "flood", "taps"};
  for (const std::string& r : runs) {
    if (r == "dhcp") {
      // One client first gives the unloaded reply time to compare with the figures under parallel
      // load.
      BenchDHCP(1, seconds);
      BenchDHCP(clients, seconds);
    } else if (r == "flood") {
      BenchFlood(seconds);
    } else if (r == "taps") {
      BenchTaps(taps);
    } else {
      // Names are checked only when their turn comes, so the runs listed before an unknown one
      // have already printed their results.
      Die("unknown run " + r);
    }
  }
  return 0;
}
