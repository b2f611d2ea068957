/*
 * Opens a packet socket on one interface and runs a thread that passes each lease seen there to a
 * callback. Listen prepares the socket and hands it, with an event descriptor, to a PacketSnooper,
 * whose reader loops over poll, a non-blocking receive and Lease. Cancelling the context makes the
 * event descriptor readable, which ends the poll and then the loop.
 */
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "internal/agent/netsnoop/filter.h"
#include "internal/agent/netsnoop/netsnoop.h"
#include "internal/agent/netsnoop/parse.h"

namespace tarno::agent::netsnoop {
namespace {

class PacketSnooper : public Snooper {
 public:
  PacketSnooper(const base::Context& ctx, int sock, int wake, dhcp::HardwareAddr mac, Found found,
                Ended ended)
      : stop_(ctx.WithCancel()), sock_(sock), wake_(wake) {
    // Cancellation wakes the reader at once through the event descriptor rather than at
    // its next receive time-out, so that deleting a tap does not wait for a second.
    watch_ = stop_.OnDone([wake] {
      // An eventfd write takes an eight-byte integer. The counter is not read back, so a cancel
      // that comes before the poll still ends it.
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    // Started last, once the members that Read uses are set.
    reader_ = std::jthread([this, mac = std::move(mac), found = std::move(found),
                            ended = std::move(ended)] { Read(mac, found, ended); });
  }

  ~PacketSnooper() override {
    // The order matters: cancel so that the join can finish, join before closing what the reader
    // polls, and drop the registration before closing the descriptor its callback writes to.
    stop_.Cancel();
    if (reader_.joinable()) reader_.join();
    watch_.Reset();
    ::close(sock_);
    ::close(wake_);
  }

 private:
  void Read(const dhcp::HardwareAddr& mac, const Found& found, const Ended& ended) {
    std::vector<uint8_t> buf(kSnaplen);
    const int timeout_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval).count());
    while (!stop_.Done()) {
      pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
        ended(base::ErrnoError("snoop poll", errno));
        return;
      }
      // A stop seen here returns without calling ended.
      if (stop_.Done()) return;
      sockaddr_ll from{};
      socklen_t from_len = sizeof from;
      // Poll may have returned for a time-out or a signal with no frame queued; the receive then
      // gives EAGAIN and the loop goes round.
      const ssize_t n = ::recvfrom(sock_, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        ended(base::ErrnoError("snoop read", errno));
        return;
      }
      if (from.sll_family != AF_PACKET) continue;
      if (auto ip = Lease(from.sll_pkttype, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), mac)) {
        found(*ip);
      }
    }
  }

  base::Context stop_;
  const int sock_;
  const int wake_;
  base::Context::Registration watch_;
  std::jthread reader_;
};

}  // namespace

base::Result<std::unique_ptr<Snooper>> Listen(const base::Context& ctx, const std::string& ifname,
                                              const dhcp::HardwareAddr& mac, Found found,
                                              Ended ended) {
  if (mac.empty()) return base::Failf("snoop {}: no MAC to watch for", ifname);
  const unsigned index = ::if_nametoindex(ifname.c_str());
  if (index == 0) return base::Fail(base::Error::Wrap("snoop " + ifname, base::ErrnoError("if_nametoindex", errno)));
  // Protocol 0: the socket receives nothing until it is bound, after the filter is on.
  const int sock = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (sock < 0) return base::Fail(base::Error::Wrap("snoop " + ifname, base::ErrnoError("socket", errno)));
  // Closes the socket for each failed step until PacketSnooper owns it. errno is saved first
  // because close may change it.
  auto fail = [sock, &ifname](std::string_view step, std::string_view call) {
    const int err = errno;
    ::close(sock);
    return base::Fail(base::Error::Wrap(fmt::format("{} {}", step, ifname), base::ErrnoError(call, err)));
  };
  sock_fprog prog{static_cast<unsigned short>(kRawDHCPReplyFilter.prog.size()),
                  const_cast<sock_filter*>(kRawDHCPReplyFilter.prog.data())};
  if (::setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    return fail("snoop filter", "setsockopt");
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  // Linux shows outgoing frames only to packet sockets bound to ETH_P_ALL; with ETH_P_IP the
  // replies sent towards the guest would be missed.
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(index);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("snoop bind", "bind");
  }
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(kPollInterval).count();
  // One second is 1000000 microseconds, which splits into 1 and 0.
  const timeval tv{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
  if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return fail("snoop timeout", "setsockopt");
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("snoop", "eventfd");
  return std::make_unique<PacketSnooper>(ctx, sock, wake, mac, std::move(found), std::move(ended));
}

}  // namespace tarno::agent::netsnoop
