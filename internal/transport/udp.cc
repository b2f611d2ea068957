/*
 * Turns host:port text into socket addresses, opens the non-blocking UDP sockets that use them,
 * and moves datagrams in and out in batches. A listener goes through ResolveUDP, OpenListenSocket
 * and then a UdpSocket; a client takes OpenDialSocket in the middle. On receive, ReadControl turns
 * kernel control messages into segment size and local address; on send, BuildControl does the
 * reverse. Both send paths share gso_, which goes from true to false once and then stays there,
 * after which segmented data leaves one packet per system call. A full socket is reported as a
 * short count, while other refusals count as sent.
 */
#include "internal/transport/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#ifndef UDP_SEGMENT
// Kernel option numbers, for system headers that do not define them yet.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tarno::transport::detail {

namespace {

// 4 MiB, asked for in each direction.
constexpr int kSocketBuffer = 4 << 20;
// Both limits hold at once, and packet size decides which one bites: 1200-byte packets stop at 54
// (64800 bytes), while 500-byte packets stop at 64 (32000 bytes).
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;  // one UDP datagram's payload, headers aside

// Every step is best effort: a refused option leaves the socket usable with smaller buffers or
// without coalescing, so no error is returned.
void SetBuffers(int fd) {
  int v = kSocketBuffer;
  // The forcing variants ignore the system maximum but need privileges; fall back quietly.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &v, sizeof v) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
  }
  // Where this fails, datagrams arrive singly and ReadControl leaves their segment at 0.
  int on = 1;
  setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);  // optional
}

// The caller owns the returned descriptor. Dialing uses this; listeners create their own socket so
// that they can report which step failed.
base::Result<int> NewSocket(int family) {
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return base::Fail(base::ErrnoError("udp socket", errno));
  SetBuffers(fd);
  return fd;
}

// Returns views into `hp`, so they live no longer than the caller's text. An empty host or port
// still counts as ok here (":4433" gives "" and "4433"); ResolveUDP decides what those mean.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view hp, bool& ok) {
  ok = false;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
      return {};
    }
    ok = true;
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from 1 ("::1")
    // and the port starts at 6 ("80").
    return {hp.substr(1, close - 1), hp.substr(close + 2)};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {};
  auto host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return {};  // bare IPv6 needs brackets
  ok = true;
  return {host, hp.substr(colon + 1)};
}

}  // namespace

// Host byte order; 0 for an address of neither family, such as a default-built one.
uint16_t Addr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

void Addr::set_port(uint16_t p) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(p);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(p);
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf,
              sizeof buf);
    return fmt::format("[{}]:{}", buf, port());
  }
  return "?";
}

// Compares raw bytes, so port, IPv6 flow label and scope count too. An IPv4 address and its
// IPv4-mapped IPv6 form differ, since their lengths do.
bool operator==(const Addr& a, const Addr& b) {
  return a.len == b.len && std::memcmp(&a.ss, &b.ss, a.len) == 0;
}

bool IsLoopback(const Addr& a) {
  if (a.family() == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.family() == AF_INET6) {
    const in6_addr& in = reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in)) return true;
    // A mapped address keeps its IPv4 octets in bytes 12 to 15, so byte 12 is the first of them.
    return IN6_IS_ADDR_V4MAPPED(&in) && in.s6_addr[12] == 127;
  }
  return false;
}

size_t LoopbackMaxPayload(int fd) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
  if (ioctl(fd, SIOCGIFMTU, &ifr) != 0) return 0;
  // 40 bytes of IPv6 header and 8 of UDP. With an MTU of 65536 the result is 65535 - 48 = 65487.
  constexpr size_t kHeaders = sizeof(ip6_hdr) + sizeof(udphdr);
  const size_t mtu = ifr.ifr_mtu > 0 ? static_cast<size_t>(ifr.ifr_mtu) : 0;
  // An IP packet's length field caps it at 64 KiB whatever the device allows.
  return std::min<size_t>(mtu, 65535) > kHeaders ? std::min<size_t>(mtu, 65535) - kHeaders : 0;
}

base::Result<Addr> ResolveUDP(std::string_view hostport, bool passive) {
  bool ok = false;
  auto [host, port] = SplitHostPort(hostport, ok);
  if (!ok || port.empty()) return base::Failf("address {:?} must be host:port", hostport);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // Ports must be numeric; service names are not looked up.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  // The C calls below need terminated strings, which a string_view does not promise.
  std::string h(host), p(port);
  if (h.empty() && passive) {
    // Every interface of both families: one dual-stack socket (OpenListenSocket falls back
    // to IPv4 alone where the machine has no IPv6).
    uint16_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // Both checks are needed: "70000" fails as out of range, while "80x" parses as 80 but stops
    // before the end.
    if (ec != std::errc() || end != p.data() + p.size()) {
      return base::Failf("resolve {:?}: port must be a number from 0 to 65535", hostport);
    }
    Addr a;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    sin6->sin6_port = htons(n);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  addrinfo* res = nullptr;
  // An empty host gets here only when not passive, and a null node without AI_PASSIVE resolves to
  // loopback.
  if (int rv = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res); rv != 0) {
    return base::Failf("resolve {:?}: {}", hostport, gai_strerror(rv));
  }
  // Like most resolvers of UDP addresses, prefer IPv4: a name that also has an IPv6
  // address the server does not listen on would otherwise fail to connect.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  Addr a;
  // Copied out before freeaddrinfo, which releases the memory `pick` points into.
  std::memcpy(&a.ss, pick->ai_addr, pick->ai_addrlen);
  a.len = pick->ai_addrlen;
  freeaddrinfo(res);
  return a;
}

namespace {

bool IsIPv6Wildcard(const Addr& a) {
  return a.family() == AF_INET6 &&
         IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr);
}

// A bound listening socket, or the failing step and its errno.
struct Bound {
  int fd = -1;
  const char* step = "";
  int err = 0;
};

// Options are set before bind, so the first packet to arrive already carries its local address. On
// failure the descriptor is closed here and `fd` is -1.
Bound BindListenSocket(const Addr& local) {
  int fd = socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return {-1, "udp socket", errno};
  SetBuffers(fd);
  int on = 1;
  if (local.family() == AF_INET6) {
    int off = 0;  // a wildcard IPv6 listener takes IPv4 too
    if (IsIPv6Wildcard(local) && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      // errno is saved before close, which may overwrite it.
      Bound b{-1, "dual-stack socket", errno};
      close(fd);
      return b;
    }
    // Also reports IPv4 packets' local addresses (IPv4-mapped) on a dual-stack socket.
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  if (bind(fd, local.sa(), local.len) != 0) {
    Bound b{-1, "bind", errno};
    close(fd);
    return b;
  }
  return {fd, "", 0};
}

}  // namespace

// The caller owns the returned descriptor. The retry happens at most once, and only for the IPv6
// wildcard; a specific IPv6 address fails as it is.
base::Result<int> OpenListenSocket(const Addr& local) {
  Bound b = BindListenSocket(local);
  // Follows the address of the latest attempt, so that a bind error names the one that really
  // failed.
  Addr tried = local;
  // Without IPv6, either creating the socket fails (EAFNOSUPPORT) or binding it does
  // (EADDRNOTAVAIL).
  if (b.fd < 0 && IsIPv6Wildcard(local) && (b.err == EAFNOSUPPORT || b.err == EADDRNOTAVAIL)) {
    // A machine without IPv6 still listens on every IPv4 interface; any other failure (the
    // port is taken, say) is the dual-stack socket's own.
    tried = Addr{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&tried.ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    sin->sin_port = htons(local.port());
    tried.len = sizeof(sockaddr_in);
    b = BindListenSocket(tried);
  }
  if (b.fd < 0) {
    std::string step = b.step;
    if (step == "bind") step = fmt::format("bind {}", tried.String());
    return base::Fail(base::ErrnoError(step, b.err));
  }
  return b.fd;
}

base::Result<int> OpenDialSocket(const Addr& remote) {
  auto fd = NewSocket(remote.family());
  if (!fd) return fd;
  if (connect(*fd, remote.sa(), remote.len) != 0) {
    // Saved first, because both close and the formatting below may change errno.
    int e = errno;
    close(*fd);
    return base::Fail(base::ErrnoError(fmt::format("connect {}", remote.String()), e));
  }
  return fd;
}

base::Result<Addr> LocalAddr(int fd) {
  Addr a;
  // In: the room available. Out: getsockname replaces it with the address's real length, which
  // operator== and bind rely on.
  a.len = sizeof a.ss;
  if (getsockname(fd, a.sa(), &a.len) != 0) {
    return base::Fail(base::ErrnoError("getsockname", errno));
  }
  return a;
}

// If the address cannot be read, bound_ stays empty with family 0, and ReadControl then ignores
// packet address messages, as neither family matches.
UdpSocket::UdpSocket(int fd, bool pktinfo) : fd_(fd), pktinfo_(pktinfo) {
  if (auto a = LocalAddr(fd)) bound_ = *a;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// Room for both families' address messages and the GRO size together, so that none is cut off for
// lack of space.
constexpr size_t kRecvControl =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int));
// One address message at most goes out, so the larger (IPv6) structure covers either family.
constexpr size_t kSendControl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t));
constexpr size_t kMaxMmsg = 64;

// EINVAL has other causes too, so SendMany also checks that the datagram was really segmented
// before it blames segmentation.
bool GsoRefused(int err) { return err == EIO || err == EINVAL || err == EOPNOTSUPP; }

// More than one sendmsg may take with segmentation: Send splits it.
bool Oversize(const OutDatagram& d) {
  return d.segment > 0 && (d.len > kMaxGsoBytes || d.len > d.segment * kMaxGsoSegments);
}

// Fills what the control messages of a received datagram tell (GRO segment size, the
// packet's local address).
void ReadControl(msghdr& msg, size_t n, bool pktinfo, const Addr& bound, Datagram& out) {
  out.len = n;
  out.remote.len = msg.msg_namelen;
  out.segment = 0;
  out.local = bound;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // A message shorter than its structure is skipped rather than read past its end.
    auto holds = [c](size_t n) { return c->cmsg_len >= CMSG_LEN(n); };
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && holds(sizeof(int))) {
      int seg;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      // Packets of 1200, 1200 and 700 bytes arrive as len 3100 with segment 1200. A lone 1200-byte
      // packet may report 1200 as well; that is no split, so segment stays 0.
      if (seg > 0 && static_cast<size_t>(seg) < out.len) out.segment = seg;
    } else if (pktinfo && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
               holds(sizeof(in_pktinfo)) && bound.family() == AF_INET) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      reinterpret_cast<sockaddr_in*>(&out.local.ss)->sin_addr = pi.ipi_addr;
    } else if (pktinfo && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               holds(sizeof(in6_pktinfo)) && bound.family() == AF_INET6) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      // An IPv4 packet on a dual-stack socket comes with its address IPv4-mapped.
      reinterpret_cast<sockaddr_in6*>(&out.local.ss)->sin6_addr = pi.ipi6_addr;
    }
  }
}

}  // namespace

bool UdpSocket::Recv(std::span<uint8_t> buf, Datagram& out) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char ctrl[kRecvControl];
  msghdr msg{};
  msg.msg_name = &out.remote.ss;
  msg.msg_namelen = sizeof out.remote.ss;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  ssize_t n = recvmsg(fd_, &msg, 0);
  // Zero is not a failure: an empty datagram returns true with len 0.
  if (n < 0) return false;
  ReadControl(msg, static_cast<size_t>(n), pktinfo_, bound_, out);
  return true;
}

size_t UdpSocket::RecvMany(std::span<uint8_t> buf, std::span<Datagram> out) {
  // Limited by the slots that fit in `buf` too, so a short buffer shrinks the batch instead of
  // being overrun.
  const size_t k = std::min({out.size(), buf.size() / kRecvSlot, kMaxMmsg});
  if (k == 0) return 0;
  mmsghdr hdrs[kMaxMmsg];
  iovec iovs[kMaxMmsg];
  alignas(cmsghdr) char ctrl[kMaxMmsg][kRecvControl];
  for (size_t i = 0; i < k; ++i) {
    iovs[i] = iovec{buf.data() + i * kRecvSlot, kRecvSlot};
    msghdr& m = hdrs[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &out[i].remote.ss;
    m.msg_namelen = sizeof out[i].remote.ss;
    m.msg_iov = &iovs[i];
    m.msg_iovlen = 1;
    m.msg_control = ctrl[i];
    m.msg_controllen = kRecvControl;
  }
  // The socket is non-blocking, so this takes what is queued and does not wait for the batch to
  // fill.
  int n = recvmmsg(fd_, hdrs, static_cast<unsigned>(k), 0, nullptr);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    ReadControl(hdrs[i].msg_hdr, hdrs[i].msg_len, pktinfo_, bound_, out[i]);
  }
  return static_cast<size_t>(n);
}

// `ctrl` needs kSendControl bytes aligned for cmsghdr. Returns 0 when the datagram needs no
// message, and callers then pass a null control pointer.
size_t UdpSocket::BuildControl(const Addr* local, size_t len, size_t segment, char* ctrl) const {
  size_t ctrl_len = 0;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(ctrl);
  if (pktinfo_ && local != nullptr) {
    if (local->family() == AF_INET) {
      in_pktinfo pi{};
      // When sending, ipi_spec_dst sets the source address. The interface index stays 0, which
      // leaves the choice of interface to routing.
      pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&local->ss)->sin_addr;
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
      ctrl_len += CMSG_SPACE(sizeof pi);
    } else if (local->family() == AF_INET6) {
      in6_pktinfo pi{};
      pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&local->ss)->sin6_addr;
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
      ctrl_len += CMSG_SPACE(sizeof pi);
    }
  }
  if (segment > 0 && segment < len) {
    // CMSG_SPACE includes padding, so this second header is aligned whether or not an address
    // message precedes it.
    cmsghdr* g = reinterpret_cast<cmsghdr*>(ctrl + ctrl_len);
    // Fits 16 bits: the segment is below `len`, which callers keep within kMaxGsoBytes.
    uint16_t seg = static_cast<uint16_t>(segment);
    g->cmsg_level = SOL_UDP;
    g->cmsg_type = UDP_SEGMENT;
    g->cmsg_len = CMSG_LEN(sizeof seg);
    std::memcpy(CMSG_DATA(g), &seg, sizeof seg);
    ctrl_len += CMSG_SPACE(sizeof seg);
  }
  return ctrl_len;
}

// One system call's worth of data, retried on EINTR. `would_block` is set but not cleared, so the
// caller starts it at false; when it is still false after a failure, errno tells Send why.
bool UdpSocket::SendOne(const Addr& remote, const Addr* local, const uint8_t* data, size_t len,
                        size_t segment, bool& would_block) {
  iovec iov{const_cast<uint8_t*>(data), len};
  alignas(cmsghdr) char ctrl[kSendControl] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(remote.sa());
  msg.msg_namelen = remote.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_controllen = BuildControl(local, len, segment, ctrl);
  msg.msg_control = msg.msg_controllen == 0 ? nullptr : ctrl;
  for (;;) {
    if (sendmsg(fd_, &msg, 0) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) would_block = true;
    return false;
  }
}

// Each turn of the loop either advances `done`, retries after EINTR, turns gso_ off or returns, so
// a refused datagram cannot hold up those behind it.
size_t UdpSocket::SendMany(std::span<const OutDatagram> dgs, size_t& partial) {
  partial = 0;
  size_t done = 0;
  while (done < dgs.size()) {
    // One by one where the kernel cannot segment, or where a datagram is more than one
    // system call's worth (Send splits it).
    const OutDatagram& first = dgs[done];
    if (!gso_ || Oversize(first)) {
      size_t sent =
          Send(*first.remote, first.local, std::span(first.data, first.len), first.segment);
      if (sent < first.len) {
        // Three packets of 1200, 1200 and 700 bytes with the socket full after two give partial =
        // 2400. The caller resumes the datagram at dgs[done] from that offset.
        partial = sent;
        return done;
      }
      ++done;
      continue;
    }
    mmsghdr hdrs[kMaxMmsg];
    iovec iovs[kMaxMmsg];
    alignas(cmsghdr) char ctrl[kMaxMmsg][kSendControl];
    size_t k = 0;
    for (; k < kMaxMmsg && done + k < dgs.size(); ++k) {
      const OutDatagram& d = dgs[done + k];
      // Ends the batch before this one; the next turn hands it to Send. The first datagram was
      // checked above, so k is at least 1.
      if (Oversize(d)) break;
      iovs[k] = iovec{const_cast<uint8_t*>(d.data), d.len};
      msghdr& m = hdrs[k].msg_hdr;
      m = msghdr{};
      m.msg_name = const_cast<sockaddr*>(d.remote->sa());
      m.msg_namelen = d.remote->len;
      m.msg_iov = &iovs[k];
      m.msg_iovlen = 1;
      m.msg_controllen = BuildControl(d.local, d.len, d.segment, ctrl[k]);
      m.msg_control = m.msg_controllen == 0 ? nullptr : ctrl[k];
    }
    int n = sendmmsg(fd_, hdrs, static_cast<unsigned>(k), 0);
    if (n > 0) {
      done += static_cast<size_t>(n);  // a failure after these shows on the next call
      continue;
    }
    if (errno == EINTR) continue;
    // Nothing of dgs[done] has gone out, so `partial` stays 0.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return done;
    // sendmmsg fails outright only when its first datagram does, so errno belongs to dgs[done].
    const OutDatagram& failed = dgs[done];
    if (GsoRefused(errno) && failed.segment > 0 && failed.segment < failed.len) {
      gso_ = false;  // the path cannot segment: the loop above sends packet by packet now
      continue;
    }
    ++done;  // refused: dropped, as a lossy network would
  }
  return done;
}

// Advances in whole packets, so a short return falls on a packet boundary and the caller can
// resume there with the same segment size.
size_t UdpSocket::Send(const Addr& remote, const Addr* local, std::span<const uint8_t> data,
                       size_t segment) {
  size_t done = 0;
  while (done < data.size()) {
    bool would_block = false;
    size_t left = data.size() - done;
    if (segment == 0 || segment >= left) {
      // One packet left. A refusal other than a full socket falls through and counts as sent.
      if (!SendOne(remote, local, data.data() + done, left, 0, would_block) && would_block) {
        return done;
      }
      return data.size();
    }
    if (gso_) {
      // Whole packets up to both limits: 100000 bytes in 1200-byte packets go as 64800 (54
      // packets), then the remaining 35200.
      size_t chunk = std::min(left, segment * std::min(kMaxGsoSegments, kMaxGsoBytes / segment));
      if (SendOne(remote, local, data.data() + done, chunk, segment, would_block)) {
        done += chunk;
        continue;
      }
      if (would_block) return done;
      // errno is still the one from SendOne; a call placed in between could overwrite it.
      if (GsoRefused(errno)) {
        gso_ = false;  // the path cannot segment; send packet by packet from now on
        // `done` has not moved, so the same bytes go out again, now packet by packet.
        continue;
      }
      done += chunk;  // dropped
      continue;
    }
    // The last packet may be shorter than `segment`.
    size_t one = std::min(left, segment);
    if (!SendOne(remote, local, data.data() + done, one, 0, would_block) && would_block) {
      return done;
    }
    done += one;
  }
  return done;
}

}  // namespace tarno::transport::detail
