// The reservation-only DHCPv4 server of the guest bridge.
//
// Every VM's primary card has an address reserved for its MAC before the VM boots; the
// server answers a DISCOVER with an OFFER and any REQUEST with an ACK of that address, and
// answers nothing else: no other machine on the bridge, no other message type, never a NAK.
// The reservation is the lease, so a release or decline changes nothing. Reservations live
// in memory; the agent replays them from its VM records before it calls Start.
//
// Requests are answered inline on the one serving thread: a reply is a table lookup and one
// send, and a flood of requests then costs no threads and no memory beyond the socket's
// receive buffer.
//
// Thread-safety: Reserve, SetReservation, RemoveReservation, Lookup and BuildReply are safe
// for concurrent use (one reader-writer lock guards the table and is never held across I/O).
// Start is called once. The Server owns its socket and serving thread; the destructor stops
// and joins them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/dhcp/message.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace tarno::agent::dhcp {

inline constexpr uint16_t kServerPort = 67;
inline constexpr size_t kMaxDatagram = 4096;

class Server {
 public:
  // A server for the bridge `iface` handing out addresses of `cidr` (the guest prefix as
  // configured); `gateway` is its server identifier and the guests' router. Nothing is
  // opened until Start.
  Server(std::string iface, std::string cidr, IPv4 gateway, IPv4 mask, std::vector<IPv4> dns,
         base::Duration lease);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the socket (UDP port 67 on every address, bound to the interface, broadcasting
  // allowed) and starts serving until `ctx` ends or a read fails; either closes the socket
  // and logs "dhcp server stopped". Errors name the step: "cannot get a UDP socket: ...",
  // "cannot set broadcasting on socket: ...", "cannot set reuseaddr on socket: ...",
  // "cannot set reuseport on socket: ...", "cannot bind to interface <iface>: ...",
  // "cannot bind to port 67: ...".
  base::Status Start(const base::Context& ctx);

  // The reservation of `mac`, or a new one of the lowest free address of the prefix
  // (ipalloc::Alloc); its errors ("no free IP in <cidr>") are returned unchanged and record
  // nothing. The choice and its recording are one step under the lock, so simultaneous
  // calls for different MACs never receive the same address.
  base::Result<IPv4> Reserve(std::span<const uint8_t> mac);
  // Records `ip` for `mac`, replacing any earlier reservation; `ip` is not compared with
  // the prefix.
  void SetReservation(std::span<const uint8_t> mac, const IPv4& ip);
  // Forgets `mac`'s reservation; a missing one is no error.
  void RemoveReservation(std::span<const uint8_t> mac);
  std::optional<IPv4> Lookup(std::span<const uint8_t> mac) const;

  // The answer to one request: an OFFER for a DISCOVER and an ACK for a REQUEST from a
  // reserved client hardware address, carrying the reserved address whatever the request
  // names; nothing for anything else.
  std::optional<Message> BuildReply(const Message& req) const;

 private:
  void Serve(int fd, base::Context stop, base::Context::Registration watcher);

  const std::string iface_;
  const std::string cidr_;
  const IPv4 gateway_;
  const IPv4 mask_;
  const std::vector<IPv4> dns_;
  const base::Duration lease_;

  mutable std::shared_mutex mu_;
  std::map<std::string, IPv4> res_;  // by Key(mac)

  std::optional<base::Context> stop_;  // set by Start; ends serving
  std::jthread serving_;               // last: joined before the fields above go
};

}  // namespace tarno::agent::dhcp
