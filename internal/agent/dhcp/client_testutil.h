// A hand-made DHCP client for tests: a UDP socket on port 68 bound to one interface, which
// sends messages and receives the answers with the address they were sent to.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/agent/dhcp/message.h"
#include "internal/base/error.h"

namespace tarno::agent::dhcp::testutil {

struct Received {
  Message msg;
  IPv4 from{};      // the sender's address
  IPv4 sent_to{};   // the datagram's destination: 255.255.255.255 or the client's own
  uint16_t from_port = 0;
};

class Client {
 public:
  // Opens the socket in the calling thread's network namespace.
  static base::Result<std::unique_ptr<Client>> Open(const std::string& iface);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Status Send(const Message& m, const IPv4& to = {255, 255, 255, 255});
  base::Status SendRaw(std::span<const uint8_t> datagram, const IPv4& to = {255, 255, 255, 255});
  // The next datagram that decodes, or nullopt after `within`.
  std::optional<Received> Receive(std::chrono::milliseconds within);

 private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_;
};

// A BOOTREQUEST of `type` from `mac`.
Message ClientMessage(MessageType type, const HardwareAddr& mac, uint32_t xid);

}  // namespace tarno::agent::dhcp::testutil
