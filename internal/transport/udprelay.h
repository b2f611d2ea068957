// A UDP relay for tests and benchmarks that behaves like a poor network: it forwards the
// datagrams of one client to a server address and back, dropping some, delaying all and
// delaying a few more so that they overtake each other. The random choices come from a
// seeded generator, so a run can be repeated.
//
// Thread-safety: the relay runs on a thread of its own; its methods may be called from any
// thread. Destruction stops the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"

namespace tarno::transport {

class UdpRelay {
 public:
  struct Options {
    double loss = 0.05;                                // chance a datagram is dropped
    std::chrono::microseconds delay{20000};            // added to every datagram, each way
    double reorder = 0.05;                             // chance of an extra delay
    std::chrono::microseconds reorder_delay{5000};     // the extra delay
    uint64_t seed = 1;
  };

  // Listens on 127.0.0.1 and relays to `server` ("ip:port").
  static base::Result<std::unique_ptr<UdpRelay>> Start(std::string_view server, Options opts);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Where clients send: "127.0.0.1:port".
  std::string Addr() const { return addr_; }
  uint64_t Forwarded() const { return forwarded_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }
  // The largest datagram received so far from the client, and from the server.
  size_t LargestFromClient() const { return largest_from_client_.load(); }
  size_t LargestFromServer() const { return largest_from_server_.load(); }

  // From the next datagram on, talks to the server from a new source port, as a NAT that
  // lost its mapping would.
  void Rebind() { rebind_.store(true); }

 private:
  UdpRelay(int front, int back, int stop, std::string addr, std::string server, Options opts);
  void Run();

  int front_, back_, stop_;
  std::string server_;
  std::atomic<bool> rebind_{false};
  std::string addr_;
  Options opts_;
  std::atomic<uint64_t> forwarded_{0}, dropped_{0};
  std::atomic<size_t> largest_from_client_{0}, largest_from_server_{0};
  std::thread thread_;
};

}  // namespace tarno::transport
