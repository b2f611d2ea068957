// One proxied TCP connection: the address lookup, the dial to the guest and the relay.
//
// Each direction moves bytes from its source socket into a pipe and from the pipe into its
// destination socket with splice(2), so they never pass through this process's memory.
// Where splice is refused (no pipe to be had, or a kernel that will not splice these
// sockets) the direction copies through a 64 KiB buffer instead. A direction waits for its
// source to be readable while the pipe is empty, and for its destination to be writable
// while the pipe holds bytes, so one slow side never spins the loop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/exposeproxy/internal.h"

namespace tarno::agent::exposeproxy::detail {
namespace {

// What one splice or read takes at most: the default capacity of a pipe.
constexpr size_t kChunk = 64 * 1024;
// Bytes one direction moves per wake-up before it lets the thread's other work run.
constexpr size_t kRunBudget = 1024 * 1024;

}  // namespace

struct Conn::Pump {
  Pump(tcp::socket& s, tcp::socket& d) : src(&s), dst(&d) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      pipe_r = fds[0];
      pipe_w = fds[1];
    } else {
      UseCopy();
    }
  }
  ~Pump() { ClosePipe(); }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  void ClosePipe() {
    if (pipe_r >= 0) ::close(pipe_r);
    if (pipe_w >= 0) ::close(pipe_w);
    pipe_r = pipe_w = -1;
  }
  void UseCopy() {
    ClosePipe();
    buf = std::make_unique<uint8_t[]>(kChunk);
  }
  bool spliced() const { return pipe_r >= 0; }

  tcp::socket* src;
  tcp::socket* dst;
  int pipe_r = -1, pipe_w = -1;
  std::unique_ptr<uint8_t[]> buf;  // copy mode only
  size_t off = 0;                  // copy mode: where the unsent bytes start
  size_t buffered = 0;             // read from src, not yet written to dst
  bool eof = false;                // src will give nothing more
  bool done = false;
};

Conn::Conn(Engine& eng, const Target& t, int client_fd, int family, std::string client_text)
    : eng_(eng),
      exposure_id_(t.exposure_id),
      vm_id_(t.vm_id),
      guest_port_(t.guest_port),
      counters_(t.counters),
      client_text_(std::move(client_text)),
      ex_(eng.Next()),
      client_(ex_),
      guest_(ex_),
      dial_timer_(ex_) {
  error_code ec;
  client_.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), client_fd, ec);
  if (ec) ::close(client_fd);
}

Conn::~Conn() = default;

void Conn::Start() {
  if (!client_.is_open()) {
    asio::post(ex_, [self = shared_from_this()] { self->Drop(); });
    return;
  }
  TuneProxySocket(client_.native_handle(), eng_.opts());
  // The lookup reads the VM's record from disk: never on an I/O thread.
  eng_.Lookup([self = shared_from_this()] {
    std::string addr = self->eng_.Addr(self->vm_id_);
    asio::post(self->ex_, [self, addr = std::move(addr)] { self->OnAddr(addr); });
  });
}

void Conn::OnAddr(const std::string& addr) {
  error_code ec;
  const auto ip = addr.empty() ? asio::ip::address() : asio::ip::make_address(addr, ec);
  if (addr.empty() || ec) {
    Drop();
    return;
  }
  const int fd = ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    Drop();
    return;
  }
  TuneProxySocket(fd, eng_.opts());
  guest_.assign(ip.is_v6() ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    Drop();
    return;
  }
  dial_timer_.expires_after(eng_.opts().dial_timeout);
  dial_timer_.async_wait([self = shared_from_this()](const error_code& e) {
    if (e || self->connected_ || self->finished_) return;
    error_code ignored;
    self->guest_.cancel(ignored);  // the connect completes with operation_aborted
  });
  guest_.async_connect(tcp::endpoint(ip, static_cast<uint16_t>(guest_port_)),
                       [self = shared_from_this()](const error_code& e) { self->OnConnected(e); });
}

void Conn::OnConnected(const error_code& ec) {
  dial_timer_.cancel();
  if (ec) {
    Drop();
    return;
  }
  connected_ = true;
  up_ = std::make_unique<Pump>(client_, guest_);
  down_ = std::make_unique<Pump>(guest_, client_);
  Run(*up_);
  Run(*down_);
}

void Conn::Run(Pump& p) {
  if (p.done || finished_) return;
  size_t moved = 0;
  while (!p.done) {
    if (p.buffered > 0) {
      const int dst = p.dst->native_handle();
      const ssize_t n = p.spliced()
                            ? ::splice(p.pipe_r, nullptr, dst, nullptr, p.buffered, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                            : ::send(dst, p.buf.get() + p.off, p.buffered, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        p.buffered -= static_cast<size_t>(n);
        p.off += static_cast<size_t>(n);
        moved += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        WaitFor(p, *p.dst, tcp::socket::wait_write);
        return;
      }
      Broken(*p.dst);
      continue;
    }
    if (p.eof) {
      // Half-close: the other end learns that nothing more comes, and may still answer.
      error_code ignored;
      p.dst->shutdown(tcp::socket::shutdown_send, ignored);
      p.done = true;
      continue;
    }
    if (moved >= kRunBudget) {
      asio::post(ex_, [self = shared_from_this(), &p] { self->Run(p); });
      return;
    }
    const int src = p.src->native_handle();
    const ssize_t n = p.spliced() ? ::splice(src, nullptr, p.pipe_w, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                                  : ::recv(src, p.buf.get(), kChunk, MSG_DONTWAIT);
    if (n > 0) {
      p.buffered = static_cast<size_t>(n);
      p.off = 0;
      continue;
    }
    if (n == 0) {
      p.eof = true;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      WaitFor(p, *p.src, tcp::socket::wait_read);
      return;
    }
    if (p.spliced() && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) {
      p.UseCopy();  // nothing is in the pipe: it was empty before this read
      continue;
    }
    Broken(*p.src);
  }
  if (up_->done && down_->done) Finish();
}

void Conn::WaitFor(Pump& p, tcp::socket& s, tcp::socket::wait_type w) {
  s.async_wait(w, [self = shared_from_this(), &p](const error_code&) {
    // Whatever the wait reports, the next splice or read tells what the socket holds.
    self->Run(p);
  });
}

// A socket that failed (reset by its peer, its keep-alive unanswered) can neither give nor
// take anything more. The direction writing into it ends at once; the direction reading
// from it ends as at end of stream: it delivers what it holds and half-closes the other
// side. Waiting instead for the other side to send something would leave the connection,
// and its slot, held for as long as that side stays silent. Called by the running
// direction, which carries on with its new state.
void Conn::Broken(tcp::socket& s) {
  for (Pump* p : {up_.get(), down_.get()}) {
    if (p->done) continue;
    if (p->dst == &s) p->done = true;
    if (p->src == &s) p->eof = true;
  }
  error_code ignored;
  s.cancel(ignored);  // a direction waiting on it runs again and sees its new state
}

// Nothing reached the guest: no address, a dial that failed or took too long.
void Conn::Drop() {
  counters_->dropped.fetch_add(1);
  Finish();
}

void Conn::Finish() {
  if (finished_) return;
  finished_ = true;
  error_code ignored;
  dial_timer_.cancel();
  guest_.close(ignored);
  client_.close(ignored);
  counters_->conns.fetch_sub(1);
  eng_.log().Debug("exposure connection closed", {{"exposure", exposure_id_}, {"client", client_text_}});
}

}  // namespace tarno::agent::exposeproxy::detail
