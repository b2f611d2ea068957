// One proxied TCP connection: the address lookup, the dial to the guest and the relay.
//
// Each direction moves bytes from its source socket into a pipe and from the pipe into its
// destination socket with splice(2), so they never pass through this process's memory.
// Where splice is refused (no pipe to be had, or a kernel that will not splice these
// sockets) the direction copies through a 64 KiB buffer instead. A direction fills its
// pipe while the source has bytes and the pipe room, and empties it while the destination
// takes them, so one call in each direction can move a whole pipe. It waits for its source
// only with an empty pipe, and for its destination only with bytes it could not deliver,
// so one slow side never spins the loop and a parked direction always has a wait pending.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/exposeproxy/internal.h"

namespace tarno::agent::exposeproxy::detail {
namespace {

// What one read takes at most in copy mode.
constexpr size_t kChunk = 64 * 1024;
// A read shorter than its room and than this emptied a source that trickles (requests and
// answers, not a stream): the direction waits for more instead of reading again at once.
constexpr size_t kTrickle = 16 * 1024;
// Bytes one direction moves per wake-up before it lets the thread's other work run.
constexpr size_t kRunBudget = 1024 * 1024;

}  // namespace

struct Conn::Pump {
  Pump(PipePool& pool, tcp::socket& s, tcp::socket& d) : pipes(&pool), src(&s), dst(&d) {
    if (auto p = pool.Get()) {
      pipe = *p;
    } else {
      UseCopy();
    }
  }
  ~Pump() { Release(); }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Gives the pipe back: to the pool when it holds nothing, else closed with its bytes.
  void Release() {
    if (!spliced()) return;
    if (buffered == 0) {
      pipes->Put(pipe);
    } else {
      PipePool::Close(pipe);
    }
    pipe = Pipe{};
  }
  void UseCopy() {
    Release();
    buf = std::make_unique<uint8_t[]>(kChunk);
  }
  bool spliced() const { return pipe.r >= 0; }
  // How much the next read may take: a copy buffer is filled only once it is empty.
  size_t Room() const {
    if (spliced()) return buffered < pipe.capacity ? pipe.capacity - buffered : 0;
    return buffered == 0 ? kChunk : 0;
  }
  ssize_t Read(size_t n) {
    if (spliced()) return ::splice(src->native_handle(), nullptr, pipe.w, nullptr, n, SPLICE_F_NONBLOCK);
    off = 0;
    return ::recv(src->native_handle(), buf.get(), n, MSG_DONTWAIT);
  }
  ssize_t Write() {
    if (spliced()) return ::splice(pipe.r, nullptr, dst->native_handle(), nullptr, buffered, SPLICE_F_NONBLOCK);
    return ::send(dst->native_handle(), buf.get() + off, buffered, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  PipePool* pipes;
  tcp::socket* src;
  tcp::socket* dst;
  Pipe pipe;
  std::unique_ptr<uint8_t[]> buf;  // copy mode only
  size_t off = 0;                  // copy mode: where the unsent bytes start
  size_t buffered = 0;             // read from src, not yet written to dst
  bool eof = false;                // src will give nothing more
  bool done = false;
  bool reading = false;  // a wait for src to be readable is pending
  bool writing = false;  // a wait for dst to be writable is pending
  // The last read found nothing while the pipe held bytes: the source may be dry or the
  // pipe out of slots (a pipe's capacity is counted in pages, not bytes). No read until
  // the pipe has drained.
  bool stalled = false;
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

void Conn::Open(Engine& eng, const Target& t, int client_fd, int family, std::string client_text) {
  std::make_shared<Conn>(eng, t, client_fd, family, std::move(client_text))->Dial();
}

// On a lookup thread, before the loop knows of the connection. The dial itself is left to
// the connection's loop: its connect(2) carries the guest's half of the handshake, work
// that the I/O threads share while a listener's accepts are taken one after the other.
void Conn::Dial() {
  std::string addr;
  // Asked afresh for every connection: the VM may have moved, and an address kept from an
  // earlier connection could by now belong to another VM.
  if (client_.is_open()) addr = eng_.Addr(vm_id_);
  asio::post(ex_, [self = shared_from_this(), addr = std::move(addr)] { self->Connect(addr); });
}

// The client socket carries keep-alive and no-delay already, from its listener.
void Conn::Connect(const std::string& addr) {
  error_code ec;
  const auto ip = addr.empty() ? asio::ip::address() : asio::ip::make_address(addr, ec);
  if (!client_.is_open() || addr.empty() || ec) return Drop();
  const int fd = ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Drop();
  TuneProxySocket(fd, eng_.opts());
  guest_.assign(ip.is_v6() ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Drop();
  }
  const tcp::endpoint to(ip, static_cast<uint16_t>(guest_port_));
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) return OnConnected({});
  if (errno != EINPROGRESS && errno != EINTR) return Drop();  // after EINTR the dial goes on
  // A guest on the host's own bridge has most often answered before connect(2) returns
  // (the handshake runs in the kernel on the way out of the call): one poll(2) then saves
  // a wait for writable and its timer.
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return OnConnected(err == 0 ? error_code() : error_code(err, boost::system::system_category()));
  }
  dial_timer_.expires_after(eng_.opts().dial_timeout);
  dial_timer_.async_wait([self = shared_from_this()](const error_code& e) {
    if (e || self->connected_ || self->finished_) return;
    error_code ignored;
    self->guest_.cancel(ignored);  // the wait completes with operation_aborted
  });
  guest_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& e) {
    if (e) {
      self->OnConnected(e);
      return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(self->guest_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    self->OnConnected(err == 0 ? error_code() : error_code(err, boost::system::system_category()));
  });
}

void Conn::OnConnected(const error_code& ec) {
  dial_timer_.cancel();
  if (ec) {
    Drop();
    return;
  }
  connected_ = true;
  up_ = std::make_unique<Pump>(eng_.pipes(), client_, guest_);
  down_ = std::make_unique<Pump>(eng_.pipes(), guest_, client_);
  Run(*up_);
  Run(*down_);
}

void Conn::Run(Pump& p) {
  if (p.done || finished_) return;
  size_t moved = 0;
  // The last read of this pass came back short and small: the source was emptied. Rather
  // than a read that only finds EAGAIN, the direction waits for readable once its pipe is
  // empty; the wait completes at once if bytes came meanwhile (it reports readiness, not
  // an edge). A stream's large reads go straight on: its next read most likely finds more.
  bool dry = false;
  while (!p.done) {
    bool progress = false;
    if (dry) {
      if (p.buffered == 0 && !p.reading) WaitFor(p, *p.src, tcp::socket::wait_read);
    } else if (!p.eof && !p.reading && !p.stalled && p.Room() > 0) {
      const size_t want = p.Room();
      const ssize_t n = p.Read(want);
      const int err = errno;
      if (n > 0) {
        p.buffered += static_cast<size_t>(n);
        dry = static_cast<size_t>(n) < want && static_cast<size_t>(n) < kTrickle;
        progress = true;
      } else if (n == 0) {
        p.eof = true;
        progress = true;
      } else if (err == EINTR) {
        progress = true;
      } else if (err == EAGAIN || err == EWOULDBLOCK) {
        // Only an empty pipe proves the source dry; a readiness wait now could otherwise
        // park this direction on bytes the source already holds.
        if (p.buffered == 0) {
          WaitFor(p, *p.src, tcp::socket::wait_read);
        } else {
          p.stalled = true;
        }
      } else if (p.spliced() && p.buffered == 0 && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) {
        p.UseCopy();  // nothing is in the pipe: it goes back to the pool
        progress = true;
      } else {
        Broken(*p.src);
        progress = true;
      }
    }
    if (p.done) break;
    if (p.buffered > 0 && !p.writing) {
      const ssize_t n = p.Write();
      const int err = errno;
      if (n > 0) {
        p.buffered -= static_cast<size_t>(n);
        p.off += static_cast<size_t>(n);
        moved += static_cast<size_t>(n);
        p.stalled = false;
        progress = true;
      } else if (n < 0 && err == EINTR) {
        progress = true;
      } else if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        WaitFor(p, *p.dst, tcp::socket::wait_write);
      } else {
        Broken(*p.dst);
        progress = true;
      }
    }
    if (p.done) break;
    if (p.eof && p.buffered == 0) {
      // Half-close: the other end learns that nothing more comes, and may still answer.
      error_code ignored;
      p.dst->shutdown(tcp::socket::shutdown_send, ignored);
      p.done = true;
      break;
    }
    if (!progress) return;  // a wait is pending for the source, the destination or both
    if (moved >= kRunBudget) {
      asio::post(ex_, [self = shared_from_this(), &p] { self->Run(p); });
      return;
    }
  }
  if (up_->done && down_->done) Finish();
}

void Conn::WaitFor(Pump& p, tcp::socket& s, tcp::socket::wait_type w) {
  bool& pending = w == tcp::socket::wait_read ? p.reading : p.writing;
  pending = true;
  s.async_wait(w, [self = shared_from_this(), &p, &pending](const error_code&) {
    pending = false;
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
  if (up_) up_->Release();
  if (down_) down_->Release();
  counters_->conns.fetch_sub(1);
  eng_.log().Debug("exposure connection closed", {{"exposure", exposure_id_}, {"client", client_text_}});
}

}  // namespace tarno::agent::exposeproxy::detail
