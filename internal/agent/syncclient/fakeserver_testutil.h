// The server end of the link, just enough of it for agent tests: accepts the agent over real
// QUIC on loopback, reads its Hello, opens the down stream, sends snapshots and reads
// reports. Failures are reported through GoogleTest assertions.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/pb/pb.h"
#include "internal/transport/quic.h"
#include "internal/transport/tls.h"

namespace tarno::agent::syncclient::testutil {

// Bound on anything a test waits for.
inline constexpr std::chrono::seconds kWait{20};

class FakeServer {
 public:
  struct Peer {
    std::shared_ptr<transport::Connection> conn;
    std::shared_ptr<transport::Stream> up;
    std::shared_ptr<transport::Stream> down;
    pb::Hello hello;

    void OpenDown();
    void Send(const pb::ServerMessage& m);
    // A snapshot of `epoch` with one exposure "x1".
    void SendSnapshot(uint64_t epoch);
    // The next report, or nullopt when none arrives within `d`.
    std::optional<pb::Report> NextReport(std::chrono::steady_clock::duration d = kWait);
  };

  FakeServer();
  std::string Addr() const { return ln_->Addr(); }
  // The certificate's fingerprint, the pin agents must store.
  const std::string& Pin() const { return pin_; }
  // The next connection with its Hello read; empty handles (and a test failure) when none
  // arrives within `d`.
  Peer Accept(std::chrono::steady_clock::duration d = kWait);

 private:
  std::string pin_;
  transport::ServerTLSConfig tls_;
  std::unique_ptr<transport::Listener> ln_;
};

}  // namespace tarno::agent::syncclient::testutil
