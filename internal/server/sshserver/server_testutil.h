// Test helpers: a server on loopback that runs the package's own connections the way the
// gate will (a thread per connection: handshake under a grace context, then Serve), and
// channel handlers that echo or join a TCP address. Used by the tests, the OpenSSH interop
// test and the benchmark.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/duration.h"
#include "internal/server/sshserver/sshserver.h"

namespace tarno::server::sshserver::testutil {

// Accepts every "direct-tcpip" (and, with any_type, every) channel and copies its input
// back until EOF, then sends EOF and closes. Other types are refused with code 3 and
// "only direct-tcpip is permitted". Each channel runs on a thread of the handler's own,
// joined by the destructor.
class EchoHandler : public ChannelHandler {
 public:
  explicit EchoHandler(bool any_type = false) : any_type_(any_type) {}
  ~EchoHandler() override;
  void OnChannelOpen(std::unique_ptr<NewChannel> ch) override;
  void OnChannelRefused(std::string_view type, std::string_view extra, OpenFailure code,
                        std::string_view text) override;

  // Refusals the server made by itself: "<code> <text>" each.
  std::vector<std::string> Refusals() const;
  // Channels that were accepted.
  int Accepted() const;

 protected:
  virtual void Serve(std::shared_ptr<Channel> ch);

 private:
  const bool any_type_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> refusals_;
  int accepted_ = 0;
};

// Like EchoHandler, but joins each channel to a TCP connection to `target` (two copying
// threads), as the gate joins a channel to a tunnel.
class JoinHandler : public EchoHandler {
 public:
  explicit JoinHandler(std::string target) : target_(std::move(target)) {}

 protected:
  void Serve(std::shared_ptr<Channel> ch) override;

 private:
  std::string target_;
};

// A TCP echo server on loopback: each connection's bytes come back until it half-closes.
class TcpEcho {
 public:
  TcpEcho();
  ~TcpEcho();
  std::string Addr() const { return addr_; }

 private:
  std::unique_ptr<Listener> ln_;
  std::string addr_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// What one accepted connection came to.
struct ConnOutcome {
  bool authenticated = false;
  std::string error;  // the handshake's error text, or Serve's
  std::string user;
  ConnInfo info;
};

class TestServer {
 public:
  // Listens on 127.0.0.1 (a free port) and serves until destroyed.
  TestServer(ServerConfig cfg, ChannelHandler& handler,
             base::Duration grace = std::chrono::seconds(30));
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& Addr() const { return addr_; }
  // Waits until `n` connections have ended (handshake failed, or served to the end) and
  // returns their outcomes in the order they ended.
  std::vector<ConnOutcome> WaitEnded(size_t n, base::Duration timeout = std::chrono::seconds(60));
  // Waits until `n` connections have authenticated; their facts, in that order.
  std::vector<ConnOutcome> WaitAuthenticated(size_t n,
                                             base::Duration timeout = std::chrono::seconds(60));

 private:
  void AcceptLoop();
  void Handle(Socket sock);

  ServerConfig cfg_;
  ChannelHandler& handler_;
  const base::Duration grace_;
  std::unique_ptr<Listener> ln_;
  std::string addr_;
  base::Context stop_;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> conns_;
  std::vector<ConnOutcome> ended_;
  std::vector<ConnOutcome> authenticated_;
};

}  // namespace tarno::server::sshserver::testutil
