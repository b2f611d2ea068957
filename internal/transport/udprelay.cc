/*
 * Relays UDP datagrams between one client and a server through a queue ordered by departure time.
 * Start opens the sockets and hands them to the object, whose thread runs Run until the destructor
 * wakes it. Each pass of Run first sends what is due, then sleeps until the next departure, a new
 * datagram or the stop signal, then drains both sockets into the queue, dropping or delaying by
 * chance. The queue, client address and random generator are locals of Run; other threads reach it
 * only through atomics and the stop descriptor.
 */
#include "internal/transport/udprelay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <queue>
#include <random>
#include <vector>

#include "internal/transport/udp.h"

namespace tarno::transport {

namespace {

// A datagram waiting for its departure time. The inverted comparison goes with std::greater, which
// puts the earliest on top; seq breaks ties, so equal times leave in arrival order.
struct Pending {
  std::chrono::steady_clock::time_point at;
  uint64_t seq;
  bool to_server;
  std::vector<uint8_t> data;
  bool operator>(const Pending& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

}  // namespace

base::Result<std::unique_ptr<UdpRelay>> UdpRelay::Start(std::string_view server, Options opts) {
  auto srv = detail::ResolveUDP(server, false);
  if (!srv) return base::Fail(srv.error());
  auto front_addr = detail::ResolveUDP("127.0.0.1:0", true);
  int front = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int back = socket(srv->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Saves errno first, because close may overwrite it. Descriptors that failed to open are
  // negative and skipped.
  auto fail = [&](std::string_view doing) {
    int e = errno;
    for (int fd : {front, back, stop}) {
      if (fd >= 0) close(fd);
    }
    return base::Fail(base::ErrnoError(doing, e));
  };
  if (front < 0 || back < 0 || stop < 0) return fail("relay sockets");
  // Asks for 4 MiB each way so that bursts fit; the results are ignored, since the kernel may
  // grant less.
  int buf = 4 << 20;
  for (int fd : {front, back}) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  }
  if (bind(front, front_addr->sa(), front_addr->len) != 0) return fail("relay bind");
  // Connecting a UDP socket fixes the peer for send and makes the kernel discard datagrams from
  // other addresses.
  if (connect(back, srv->sa(), srv->len) != 0) return fail("relay connect");
  auto bound = detail::LocalAddr(front);
  if (!bound) return fail("relay address");
  return std::unique_ptr<UdpRelay>(
      new UdpRelay(front, back, stop, bound->String(), std::string(server), opts));
}

UdpRelay::UdpRelay(int front, int back, int stop, std::string addr, std::string server,
                   Options opts)
    : front_(front),
      back_(back),
      stop_(stop),
      server_(std::move(server)),
      addr_(std::move(addr)),
      opts_(opts) {
  // Started last, when the members Run reads are already set.
  thread_ = std::thread([this] { Run(); });
}

UdpRelay::~UdpRelay() {
  // Makes stop_ readable, which ends Run's ppoll. The descriptors are closed only after the join,
  // as Run uses them until it returns; datagrams still queued are discarded.
  uint64_t one = 1;
  (void)!write(stop_, &one, sizeof one);
  thread_.join();
  close(front_);
  close(back_);
  close(stop_);
}

void UdpRelay::Run() {
  using Clock = std::chrono::steady_clock;
  std::mt19937_64 rng(opts_.seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
  detail::Addr client;
  bool have_client = false;
  uint64_t seq = 0;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto now = Clock::now();
    while (!queue.empty() && queue.top().at <= now) {
      const Pending& p = queue.top();
      // The direction is tested first, so a server datagram does not use up the rebind request.
      // The old socket is closed only once its replacement is connected.
      if (p.to_server && rebind_.exchange(false)) {
        auto srv = detail::ResolveUDP(server_, false);
        int fd = srv ? socket(srv->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
        if (fd >= 0 && connect(fd, srv->sa(), srv->len) == 0) {
          close(back_);
          back_ = fd;
        } else if (fd >= 0) {
          close(fd);
        }
      }
      if (p.to_server) {
        send(back_, p.data.data(), p.data.size(), 0);
      } else if (have_client) {
        sendto(front_, p.data.data(), p.data.size(), 0, client.sa(), client.len);
      }
      forwarded_++;
      queue.pop();
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (!queue.empty()) {
      // The loop above left only departures later than this same `now`, so the wait is positive:
      // 20 ms becomes tv_sec 0 and tv_nsec 20000000. With an empty queue the null timeout waits
      // without limit.
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(queue.top().at - now);
      ts.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(wait.count() % 1000000000);
      tsp = &ts;
    }
    // Built anew on each pass because a rebind replaces back_.
    pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (ppoll(fds, 3, tsp, nullptr) < 0 && errno != EINTR) return;
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        detail::Addr from;
        from.len = sizeof from.ss;
        ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT, from.sa(), &from.len);
        // Usually the socket is simply drained. An empty datagram gives n == 0 and is relayed like
        // others.
        if (n < 0) break;
        if (i == 0) {
          // Replies go to whoever sent last.
          client = from;
          have_client = true;
        }
        auto& largest = i == 0 ? largest_from_client_ : largest_from_server_;
        // Measured before the loss draw, so dropped datagrams count too. Only this thread writes,
        // so a separate load and store suffice.
        if (static_cast<size_t>(n) > largest.load()) largest.store(static_cast<size_t>(n));
        if (coin(rng) < opts_.loss) {
          dropped_++;
          continue;
        }
        auto delay = opts_.delay;
        // With the default options, a datagram arriving at 0 ms with the extra delay leaves at 25
        // ms, behind one arriving at 1 ms without it, which leaves at 21 ms.
        if (coin(rng) < opts_.reorder) delay += opts_.reorder_delay;
        queue.push(Pending{Clock::now() + delay, seq++, i == 0,
                           std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      }
    }
  }
}

}  // namespace tarno::transport
