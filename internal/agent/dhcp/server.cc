/*
 * Answers DHCP requests from a table that maps hardware addresses to reserved IPs. Start opens the
 * socket and hands it to a thread running Serve, which decodes each datagram, asks BuildReply for
 * an answer and sends it. BuildReply reads the table through Lookup under a shared lock, while the
 * reservation methods change it under an exclusive one. Serving ends when the stop context is
 * cancelled or a read fails, and the serving thread then closes the socket itself.
 */
#include "internal/agent/dhcp/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/agent/ipalloc/ipalloc.h"
#include "internal/base/log.h"

namespace tarno::agent::dhcp {
namespace {

std::string Errno(int err) { return std::strerror(err); }

// The socket of Start's first step; the messages are the step's own.
base::Result<int> OpenSocket(const std::string& iface) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return base::Failf("cannot get a UDP socket: {}", Errno(errno));
  // The callers format errno into the text before this runs, so the close cannot change the error
  // being reported.
  auto fail = [fd](std::string text) {
    ::close(fd);
    return base::Fail(std::move(text));
  };
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    return fail(fmt::format("cannot set broadcasting on socket: {}", Errno(errno)));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(fmt::format("cannot set reuseaddr on socket: {}", Errno(errno)));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return fail(fmt::format("cannot set reuseport on socket: {}", Errno(errno)));
  }
  // The bind below takes every local address, so this option is what confines the socket to one
  // interface.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.data(),
                   static_cast<socklen_t>(iface.size())) != 0) {
    return fail(fmt::format("cannot bind to interface {}: {}", iface, Errno(errno)));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kServerPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(fmt::format("cannot bind to port {}: {}", kServerPort, Errno(errno)));
  }
  return fd;
}

}  // namespace

Server::Server(std::string iface, std::string cidr, IPv4 gateway, IPv4 mask, std::vector<IPv4> dns,
               base::Duration lease)
    : iface_(std::move(iface)),
      cidr_(std::move(cidr)),
      gateway_(gateway),
      mask_(mask),
      dns_(std::move(dns)),
      lease_(lease) {}

Server::~Server() {
  // Cancelling triggers the shutdown callback, which wakes the blocked recvfrom. Without it the
  // join in serving_'s destructor could wait on an idle socket without end.
  if (stop_) stop_->Cancel();
}

base::Status Server::Start(const base::Context& ctx) {
  // stop_ doubles as the started flag. It is set only once OpenSocket has succeeded, so a failed
  // open can be retried, but a server that has stopped serving cannot be started again.
  if (stop_) return base::Fail("dhcp server already started");
  auto fd = OpenSocket(iface_);
  if (!fd) return base::Fail(fd.error());
  stop_ = ctx.WithCancel();
  // Waking the blocked read: shutdown makes every receive on the socket return at once.
  // The descriptor is closed only by the serving thread, after this callback is removed,
  // so the callback can never reach a descriptor number that was reused.
  const int sock = *fd;
  auto watcher = stop_->OnDone([sock] { ::shutdown(sock, SHUT_RDWR); });
  serving_ = std::jthread([this, sock, stop = *stop_, w = std::move(watcher)]() mutable {
    Serve(sock, stop, std::move(w));
  });
  return {};
}

void Server::Serve(int fd, base::Context stop, base::Context::Registration watcher) {
  std::vector<uint8_t> buf(kMaxDatagram);
  base::Error why("socket closed");
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 &from_len);
    // Tested before n, because a wake-up by shutdown may show as 0 bytes or as an error, and
    // neither is a read failure. `why` then keeps its initial "socket closed".
    if (stop.Done()) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      why = base::ErrnoError("read", errno);
      break;
    }
    auto req = Decode(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    // Whatever fails to decode is dropped without a log line, an empty datagram (n = 0) included.
    if (!req) continue;
    auto reply = BuildReply(*req);
    if (!reply) continue;
    // A client without an address yet hears the answer as a broadcast on its port.
    sockaddr_in to = from;
    // Only the family and the address are replaced; the port stays the one the request came from.
    if (from_len < sizeof(sockaddr_in) || from.sin_addr.s_addr == htonl(INADDR_ANY)) {
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    }
    const std::vector<uint8_t> out = Encode(*reply);
    if (::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      base::LogWarn("dhcp write", {{"err", base::ErrnoError("write", errno)},
                                   {"mac", Key(req->ClientHWAddr())}});
    }
  }
  watcher.Reset();
  ::close(fd);
  base::LogInfo("dhcp server stopped", {{"err", why}});
}

base::Result<IPv4> Server::Reserve(std::span<const uint8_t> mac) {
  const std::string key = Key(mac);
  std::unique_lock lk(mu_);
  // A MAC that already has an address gets the same one back, so repeated calls use up nothing
  // more of the prefix.
  if (auto it = res_.find(key); it != res_.end()) return it->second;
  std::vector<std::string> used;
  used.reserve(res_.size());
  // Addresses recorded by SetReservation are in res_ too, so Alloc is told about them as well as
  // about its own earlier picks.
  for (const auto& [k, ip] : res_) used.push_back(ipalloc::Format(ip));
  auto picked = ipalloc::Alloc(cidr_, used);
  if (!picked) return base::Fail(picked.error());
  const IPv4 ip = *ipalloc::ParseIPv4(*picked);
  res_[key] = ip;
  return ip;
}

void Server::SetReservation(std::span<const uint8_t> mac, const IPv4& ip) {
  std::unique_lock lk(mu_);
  res_[Key(mac)] = ip;
}

void Server::RemoveReservation(std::span<const uint8_t> mac) {
  std::unique_lock lk(mu_);
  res_.erase(Key(mac));
}

std::optional<IPv4> Server::Lookup(std::span<const uint8_t> mac) const {
  std::shared_lock lk(mu_);
  auto it = res_.find(Key(mac));
  if (it == res_.end()) return std::nullopt;
  // The address is copied out while the lock is held, so the result stays valid if the entry is
  // then replaced or erased.
  return it->second;
}

std::optional<Message> Server::BuildReply(const Message& req) const {
  // Only clients ask; a BOOTREPLY that reaches port 67 is some other server's business.
  if (req.op != kBootRequest) return std::nullopt;
  auto ip = Lookup(req.ClientHWAddr());
  if (!ip) return std::nullopt;
  const auto type = req.Type();
  MessageType answer;
  if (type == MessageType::kDiscover) {
    answer = MessageType::kOffer;
  } else if (type == MessageType::kRequest) {
    answer = MessageType::kAck;
  } else {
    return std::nullopt;
  }
  Message r;
  r.op = kBootReply;
  // The client matches a reply to its request by xid and chaddr, so these are echoed unchanged.
  // Decode has already limited hlen to 16 for requests that come from Serve.
  r.htype = req.htype;
  r.hlen = req.hlen;
  r.xid = req.xid;
  r.flags = req.flags;
  r.giaddr = req.giaddr;
  r.chaddr = req.chaddr;
  r.yiaddr = *ip;
  for (uint8_t copied : {kOptClientID, kOptRelayAgentInfo}) {
    if (auto it = req.options.find(copied); it != req.options.end()) r.options[copied] = it->second;
  }
  r.SetIPv4Option(kOptServerID, gateway_);
  r.SetIPv4Option(kOptSubnetMask, mask_);
  r.SetIPv4Option(kOptRouter, gateway_);
  if (!dns_.empty()) {
    std::vector<uint8_t>& dns = r.options[kOptDNS];
    for (const IPv4& s : dns_) dns.insert(dns.end(), s.begin(), s.end());
  }
  // The option holds an unsigned 32-bit count of seconds, so a negative lease becomes 0 and one
  // too long becomes the maximum instead of wrapping. Twelve hours is 43200, written as 0, 0,
  // 0xa8, 0xc0.
  const auto secs = std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(lease_).count(), 0, UINT32_MAX);
  r.options[kOptLeaseTime] = {static_cast<uint8_t>(secs >> 24), static_cast<uint8_t>(secs >> 16),
                              static_cast<uint8_t>(secs >> 8), static_cast<uint8_t>(secs)};
  r.SetType(answer);
  return r;
}

}  // namespace tarno::agent::dhcp
