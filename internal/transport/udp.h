// UDP sockets of the QUIC endpoints: address parsing, socket set-up and datagram I/O with
// segmentation offload (GSO when sending, GRO when receiving) and the packet's local address.
//
// Thread-safety: addresses are values; a socket is used by its endpoint's loop thread only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::transport::detail {

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  int family() const { return ss.ss_family; }
  uint16_t port() const;
  void set_port(uint16_t p);
  // "ip:port" or "[ip6]:port".
  std::string String() const;
};

bool operator==(const Addr& a, const Addr& b);

// Whether datagrams to `a` stay on this host: 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool IsLoopback(const Addr& a);

// The largest UDP payload the loopback device carries in one IP packet, IPv6 headers
// counted (the larger of the two families'), as the device's MTU in the network namespace
// of socket `fd` has it; 0 when the MTU cannot be read.
size_t LoopbackMaxPayload(int fd);

// Resolves "host:port" ("[v6]:port" for IPv6 literals). An empty host means every local
// address of both families when `passive` (listening: the IPv6 wildcard, which
// OpenListenSocket makes dual-stack), loopback otherwise. The first IPv4 address wins, else
// the first address.
base::Result<Addr> ResolveUDP(std::string_view hostport, bool passive);

// A non-blocking, close-on-exec UDP socket with large buffers. A listener binds `local`
// (the IPv6 wildcard takes IPv4 too, and becomes the IPv4 wildcard on a machine without
// IPv6) and learns each packet's local address; a client connects to `remote` (so the kernel
// picks and fixes the local address) and binds nothing itself.
base::Result<int> OpenListenSocket(const Addr& local);
base::Result<int> OpenDialSocket(const Addr& remote);

// The address a socket is bound to.
base::Result<Addr> LocalAddr(int fd);

// One received datagram, or several coalesced by GRO, each `segment` bytes but the last.
struct Datagram {
  size_t len = 0;      // bytes in the buffer
  size_t segment = 0;  // GRO segment size; 0 when the datagram is single
  Addr remote;
  Addr local;          // the packet's destination when known, else the socket's address
};

// A datagram to send: `len` bytes at `data`, packets of `segment` bytes each but the last
// (segment = 0: one packet), to `remote` from `local` (null: the socket's address).
struct OutDatagram {
  const Addr* remote = nullptr;
  const Addr* local = nullptr;
  const uint8_t* data = nullptr;
  size_t len = 0;
  size_t segment = 0;
};

class UdpSocket {
 public:
  // Takes ownership of `fd`. `pktinfo`: the socket reports and sets per-packet local
  // addresses (a listener on a wildcard address).
  UdpSocket(int fd, bool pktinfo);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  const Addr& bound() const { return bound_; }

  // Receives one datagram into `buf` (at least 64 KiB). Returns false when none is
  // waiting (EAGAIN) or on a transient error worth ignoring (an ICMP error, say).
  bool Recv(std::span<uint8_t> buf, Datagram& out);
  // Receives up to out.size() datagrams with one system call, the i-th into the i-th
  // kRecvSlot bytes of `buf` (which holds out.size() of them). Returns how many arrived;
  // 0 as Recv returns false.
  static constexpr size_t kRecvSlot = 64 * 1024;
  size_t RecvMany(std::span<uint8_t> buf, std::span<Datagram> out);

  // Sends `data`, which holds packets of `segment` bytes each but the last (segment = 0: one
  // packet), to `remote` from `local`. Returns the number of bytes sent; short of the whole
  // when the socket buffer is full (the caller retries the rest once writable). Packets the
  // kernel refuses for any other reason are dropped as a lossy network would.
  size_t Send(const Addr& remote, const Addr* local, std::span<const uint8_t> data,
              size_t segment);
  // Sends datagrams in order, up to 64 per system call (sendmmsg), each segmented by the
  // kernel (GSO). Returns how many were dealt with (sent, or refused and dropped as a lossy
  // network would); when that is short of all, the socket is full and `partial` tells how
  // many bytes of the next one went out (whole packets).
  size_t SendMany(std::span<const OutDatagram> dgs, size_t& partial);

  // Whether the kernel segments for us. Starts true; the first send the kernel refuses
  // for segmentation's sake (EIO: no checksum offload on the path; EINVAL: a socket or
  // path that cannot segment) turns it off, and the packets go one by one from then on.
  bool gso() const { return gso_; }

 private:
  bool SendOne(const Addr& remote, const Addr* local, const uint8_t* data, size_t len,
               size_t segment, bool& would_block);
  // The control messages of one outgoing datagram (local address, segment size) into
  // `ctrl`; returns their length.
  size_t BuildControl(const Addr* local, size_t len, size_t segment, char* ctrl) const;
  int fd_;
  bool pktinfo_;
  bool gso_ = true;
  Addr bound_;
};

}  // namespace tarno::transport::detail
