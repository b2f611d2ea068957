// The accept loop of a TCP exposure.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/agent/exposeproxy/internal.h"

namespace tarno::agent::exposeproxy::detail {
namespace {

// Accepts taken per wake-up before the loop lets the thread's other work run.
constexpr int kAcceptBurst = 64;

// accept(2) hands over errors that belong to one pending connection (it was aborted, the
// network failed under it, a firewall refused it); the next accept may well succeed.
bool Transient(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

Listener::Listener(Engine& eng, Target t, std::string addr_text)
    : eng_(eng),
      t_(std::move(t)),
      addr_text_(std::move(addr_text)),
      ex_(eng.NextLookupStrand()),
      acceptor_(ex_),
      retry_(ex_) {}

base::Status Listener::Adopt(int fd, int family) {
  error_code ec;
  acceptor_.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Failf("listen tcp {}: {}", addr_text_, ec.message());
  }
  return {};
}

void Listener::Start() {
  asio::post(ex_, [self = shared_from_this()] { self->Wait(); });
}

void Listener::Close() {
  eng_.RunSync(ex_, [this] { CloseOnLoop(); });
}

void Listener::CloseOnLoop() {
  closed_ = true;
  error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
}

template <typename Fn>
bool Listener::IfStillMine(Fn fn) {
  auto e = t_.exposure.lock();
  if (!e) return false;
  std::lock_guard lk(e->mu);
  if (e->ln.get() != this) return false;
  fn(*e);
  return true;
}

void Listener::Wait() {
  if (closed_) return;
  acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (self->closed_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      self->Die(ec.value());
      return;
    }
    self->AcceptSome();
  });
}

void Listener::AcceptSome() {
  for (int i = 0; i < kAcceptBurst; ++i) {
    if (closed_) return;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      Admit(fd, peer);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      Wait();
      return;
    }
    if (Transient(err)) continue;
    if (err == EMFILE || err == ENFILE) {
      OutOfDescriptors(err);
      return;
    }
    Die(err);
    return;
  }
  asio::post(ex_, [self = shared_from_this()] { self->AcceptSome(); });
}

void Listener::Admit(int fd, const sockaddr_storage& peer) {
  if (backoff_ > base::Duration::zero()) {
    IfStillMine([](Exposure& e) { e.reason.clear(); });
    eng_.log().Info("exposure accept has descriptors again", {{"exposure", t_.exposure_id}});
    backoff_ = base::Duration::zero();
  }
  const int64_t cap = eng_.opts().max_conns;
  const std::string client = AddrText(peer);
  if (t_.counters->conns.fetch_add(1) + 1 <= cap) {
    eng_.log().Debug("exposure connection opened", {{"exposure", t_.exposure_id}, {"client", client}});
    const int family = peer.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
    // Looked up here; dialled and relayed on the next I/O loop, so the connections of one
    // exposure spread over the I/O threads.
    Conn::Open(eng_, t_, fd, family, client);
    capped_ = false;
    return;
  }
  t_.counters->conns.fetch_sub(1);
  t_.counters->refused.fetch_add(1);
  ::close(fd);
  eng_.log().Debug("exposure refused a connection at its cap",
                   {{"exposure", t_.exposure_id}, {"cap", cap}, {"client", client}});
  if (!capped_) {
    eng_.log().Warn("exposure at its connection cap, refusing", {{"exposure", t_.exposure_id}, {"cap", cap}});
  }
  capped_ = true;
}

// The connection waits in the kernel's queue meanwhile; retrying at once would spin.
void Listener::OutOfDescriptors(int err) {
  eng_.pipes().Clear();  // idle pipes hold descriptors a connection can use
  const base::Error e = base::ErrnoError("accept tcp " + addr_text_, err);
  if (backoff_ == base::Duration::zero()) {
    IfStillMine([&](Exposure& x) { x.reason = "accept: out of descriptors, retrying: " + e.Text(); });
    eng_.log().Warn("exposure accept out of descriptors, retrying", {{"exposure", t_.exposure_id}, {"err", e}});
    backoff_ = kAcceptRetryFloor;
  } else {
    backoff_ = std::min<base::Duration>(backoff_ * 2, kAcceptRetryCeiling);
  }
  retry_.expires_after(backoff_);
  retry_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->closed_) return;
    self->AcceptSome();
  });
}

// The exposure is left unbound in the table; the next Converge binds it again. A loop whose
// listener was closed or replaced meanwhile leaves the exposure alone.
void Listener::Die(int err) {
  const bool mine = IfStillMine([](Exposure& e) { e.ln.reset(); });
  if (!mine) return;
  CloseOnLoop();
  eng_.log().Warn("exposure accept loop died",
                  {{"exposure", t_.exposure_id}, {"err", base::ErrnoError("accept tcp " + addr_text_, err)}});
}

}  // namespace tarno::agent::exposeproxy::detail
