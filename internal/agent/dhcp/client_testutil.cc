/*
 * Plays the client side of DHCP over a real UDP socket tied to one interface, sending from port 68
 * to port 67. Open sets up the socket and gives it to the returned object, whose destructor closes
 * it. ClientMessage prepares a message, Send encodes it and passes it to SendRaw, and SendRaw
 * alone also takes malformed datagrams. Receive returns the next datagram that decodes, with its
 * sender and the address it was sent to.
 */
#include "internal/agent/dhcp/client_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tarno::agent::dhcp::testutil {

base::Result<std::unique_ptr<Client>> Client::Open(const std::string& iface) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  // From here the object owns `fd`, so the error returns below close it.
  auto c = std::unique_ptr<Client>(new Client(fd));
  const int one = 1;
  // SO_BROADCAST is required for sending to a broadcast address, and IP_PKTINFO supplies the
  // destination address that Receive reads.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.data(), static_cast<socklen_t>(iface.size())) != 0) {
    return base::Fail(base::ErrnoError("setsockopt", errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(68);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::ErrnoError("bind", errno));
  }
  return c;
}

Client::~Client() { ::close(fd_); }

base::Status Client::Send(const Message& m, const IPv4& to) { return SendRaw(Encode(m), to); }

base::Status Client::SendRaw(std::span<const uint8_t> datagram, const IPv4& to) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(67);
  std::memcpy(&addr.sin_addr, to.data(), 4);
  if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    return base::Fail(base::ErrnoError("sendto", errno));
  }
  return {};
}

std::optional<Received> Client::Receive(std::chrono::milliseconds within) {
  // A fixed deadline for the whole call, so datagrams that are skipped don't extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // Timeouts and interrupted polls both go back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    sockaddr_in from{};
    char control[256];
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &mh, 0);
    if (n < 0) continue;
    auto msg = Decode(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    // Anything that isn't a valid message is dropped silently, and waiting goes on.
    if (!msg) continue;
    Received r{*msg};
    std::memcpy(r.from.data(), &from.sin_addr, 4);
    r.from_port = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        // The socket is bound to the wildcard address, so only this control message tells a
        // broadcast answer from a unicast one.
        std::memcpy(r.sent_to.data(), &info.ipi_addr, 4);
      }
    }
    return r;
  }
}

Message ClientMessage(MessageType type, const HardwareAddr& mac, uint32_t xid) {
  Message m;
  m.xid = xid;
  m.SetClientHWAddr(mac);
  m.SetType(type);
  return m;
}

}  // namespace tarno::agent::dhcp::testutil
