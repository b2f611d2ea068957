// Helpers of the exposure proxy's tests: a log that tests wait on, the tarno-echo guest,
// plain client sockets and a switchable address book.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/exposeproxy/exposeproxy.h"
#include "internal/base/log.h"
#include "test/e2e/process.h"

namespace tarno::agent::exposeproxy::testutil {

using Ms = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// How long a test waits for what it expects to happen.
inline constexpr Ms kWithin(10000);

// A loopback port free for TCP, or for UDP, at the time of the call.
inline uint16_t FreeTCP() { return static_cast<uint16_t>(e2e::FreePort(false)); }
inline uint16_t FreeUDP() { return static_cast<uint16_t>(e2e::FreePort(true)); }

// A debug-level logger whose records tests wait for.
class LogCapture {
 public:
  LogCapture();
  base::Logger& logger() { return *logger_; }
  // Waits until at least `n` records hold `needle`; whether they did within `within`.
  bool WaitCount(const std::string& needle, size_t n, Ms within);
  size_t Count(const std::string& needle);
  // When the `n`-th record (from 1) holding `needle` was written.
  std::optional<SteadyTime> When(const std::string& needle, size_t n);
  std::string All();

 private:
  struct Line {
    std::string text;
    SteadyTime at;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  std::unique_ptr<base::Logger> logger_;
};

// VM addresses the proxy looks up; changed by the test while the proxy runs.
class AddrBook {
 public:
  void Set(const std::string& vm, const std::string& addr);
  AddrLookup Lookup();

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, std::string>> addrs_ = std::make_shared<std::map<std::string, std::string>>();
};

// A tarno-echo process (tools/echo) playing the guest.
class Echo {
 public:
  // Starts tarno-echo with `args` and waits until it is ready.
  static std::unique_ptr<Echo> Start(const std::vector<std::string>& args);
  // The port of the i-th listener of that protocol.
  uint16_t Port(const std::string& proto, size_t i = 0) const;
  // Waits until `n` events of that kind (whose peer is `peer` when given) were printed.
  bool WaitEvents(const std::string& event, size_t n, Ms within, const std::string& peer = "");
  // The events of that kind printed so far.
  std::vector<nlohmann::json> Events(const std::string& event);
  e2e::Process& process() { return *proc_; }

 private:
  std::unique_ptr<e2e::Process> proc_;
  std::vector<std::pair<std::string, uint16_t>> listening_;
};

// A descriptor closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset();

 private:
  int fd_ = -1;
};

// A connected TCP client socket to host:port ("127.0.0.1", "::1"), blocking, 5 s to connect.
base::Result<Fd> DialTCP(const std::string& host, uint16_t port);
// Sends `text` and reads back as many bytes; what came back, or nullopt.
std::optional<std::string> RoundTrip(int fd, const std::string& text, Ms within = Ms(5000));
// Waits for the peer to end the connection (end of stream or reset).
bool AwaitEnd(int fd, Ms within);

// A UDP client socket on 127.0.0.1 (or `host`) at a port of its own.
class UdpClient {
 public:
  explicit UdpClient(const std::string& host = "127.0.0.1");
  bool Send(uint16_t port, const std::string& text, const std::string& to = "127.0.0.1");
  std::optional<std::string> Recv(Ms within);
  uint16_t port() const { return port_; }
  std::string addr() const;

 private:
  Fd fd_;
  std::string host_;
  uint16_t port_ = 0;
};

// Whether a socket of that protocol ("tcp" or "udp") can be bound on 0.0.0.0:port now (a
// TCP one with SO_REUSEADDR, as servers do).
bool CanBind(const std::string& proto, uint16_t port);
// A socket holding 0.0.0.0:port ("tcp": listening), or an invalid Fd.
Fd Hold(const std::string& proto, uint16_t port);
// The inode of the socket listening on TCP `port`, from /proc/net/tcp6 and /proc/net/tcp.
std::optional<uint64_t> ListenerInode(uint16_t port);
// Whether ::1 is usable here.
bool HaveIPv6Loopback();

pb::ExposureSpec Spec(const std::string& id, const std::string& vm, uint32_t guest_port, uint32_t host_port,
                      const std::string& protocol);

}  // namespace tarno::agent::exposeproxy::testutil
