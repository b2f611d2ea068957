// UDP exposures: the exposure's socket and packet loop, one session per client address with
// a socket of its own toward the guest, the relay of the guest's replies and idle expiry.
#include <arpa/inet.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "internal/agent/exposeproxy/internal.h"

namespace tarno::agent::exposeproxy::detail {
namespace {

// Datagrams handled per wake-up before the loop lets the thread's other work run.
constexpr int kDatagramBurst = 64;

// Datagrams taken by one receive call: a busy socket's queue is read in a few calls
// instead of one call per datagram.
constexpr int kRecvBatch = 16;

// The receive buffers of one I/O thread: a batch is received and sent on within one
// handler. Only the pages a datagram fills are ever touched.
struct Batch {
  Batch() : data(std::make_unique_for_overwrite<uint8_t[]>(kRecvBatch * kUdpDatagramMax)) {
    for (int i = 0; i < kRecvBatch; ++i) {
      iov[i] = {data.get() + static_cast<size_t>(i) * kUdpDatagramMax, kUdpDatagramMax};
    }
  }
  // Receives up to kRecvBatch datagrams from `fd` (with their senders when `from`): the
  // count, or -1 with errno. Each received datagram's iovec then spans just its bytes.
  int Receive(int fd, bool from) {
    for (int i = 0; i < kRecvBatch; ++i) {
      iov[i].iov_len = kUdpDatagramMax;
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (from) {
        msgs[i].msg_hdr.msg_name = &peers[i];
        msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
      }
    }
    const int got = ::recvmmsg(fd, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < got; ++i) iov[i].iov_len = msgs[i].msg_len;
    return got;
  }
  const uint8_t* At(int i) const { return static_cast<const uint8_t*>(iov[i].iov_base); }
  size_t Len(int i) const { return iov[i].iov_len; }

  std::unique_ptr<uint8_t[]> data;
  iovec iov[kRecvBatch];
  mmsghdr msgs[kRecvBatch];
  sockaddr_in peers[kRecvBatch];
};

Batch& ThreadBatch() {
  thread_local Batch batch;
  return batch;
}

// A send that failed only because a buffer on the way is full loses that one datagram, as
// the network itself may; the session goes on.
bool Lost(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

std::string Text(const sockaddr_in& a) {
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return AddrText(s);
}

}  // namespace

// ---- the exposure's socket ----

Datagram::Datagram(Engine& eng, Target t)
    : eng_(eng), t_(std::move(t)), ex_(eng.Next()), sock_(ex_) {}

base::Status Datagram::Adopt(int fd) {
  error_code ec;
  sock_.assign(udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Failf("listen udp: {}", ec.message());
  }
  return {};
}

void Datagram::Start() {
  asio::post(ex_, [self = shared_from_this()] { self->Wait(); });
}

void Datagram::Close() {
  eng_.RunSync(ex_, [this] { CloseOnLoop(); });
  CloseSessions();
}

void Datagram::CloseOnLoop() {
  std::unique_lock lk(fd_mu_);
  closed_ = true;
  error_code ignored;
  sock_.close(ignored);
}

void Datagram::CloseSessions() {
  std::unordered_map<std::string, std::shared_ptr<Session>> taken;
  {
    std::lock_guard lk(smu_);
    taken.swap(sessions_);
  }
  for (auto& [key, s] : taken) s->Close();
}

void Datagram::EvictMoved(const std::string& current) {
  std::vector<std::shared_ptr<Session>> moved;
  {
    std::lock_guard lk(smu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (current.empty() || it->second->pinned() != current) {
        moved.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : moved) s->Close();
}

int64_t Datagram::SessionCount() {
  std::lock_guard lk(smu_);
  return static_cast<int64_t>(sessions_.size());
}

bool Datagram::SendToClient(const sockaddr_in& client, const iovec* datagrams, int count) {
  mmsghdr msgs[kRecvBatch];
  std::shared_lock lk(fd_mu_);
  if (closed_) return false;
  for (int done = 0; done < count;) {
    const int n = std::min(count - done, kRecvBatch);
    for (int i = 0; i < n; ++i) {
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&client);
      msgs[i].msg_hdr.msg_namelen = sizeof client;
      msgs[i].msg_hdr.msg_iov = const_cast<iovec*>(&datagrams[done + i]);
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(sock_.native_handle(), msgs, static_cast<unsigned>(n),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      done += sent;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && !Lost(errno)) return false;
    ++done;  // that one datagram is lost; the rest may still go
  }
  return true;
}

void Datagram::Drop(const Session* s) {
  std::lock_guard lk(smu_);
  auto it = sessions_.find(s->key());
  if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
}

void Datagram::Wait() {
  if (closed_) return;
  sock_.async_wait(udp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (self->closed_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      self->Die(ec.value());
      return;
    }
    self->Drain();
  });
}

void Datagram::Drain() {
  // Datagrams received in the batch that a new client's lookup paused come first.
  while (!held_.empty()) {
    if (closed_) return;
    Pending p = std::move(held_.front());
    held_.pop_front();
    if (!Handle(p.from, p.data.data(), p.data.size())) return;
  }
  Batch& b = ThreadBatch();
  for (int taken = 0; taken < kDatagramBurst;) {
    if (closed_) return;
    const int got = b.Receive(sock_.native_handle(), true);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        Wait();
        return;
      }
      Die(err);
      return;
    }
    taken += got;
    for (int i = 0; i < got; ++i) {
      if (closed_) return;
      if (Handle(b.peers[i], b.At(i), b.Len(i))) continue;
      // Paused for a lookup: the rest of the batch waits with the loop.
      for (int k = i + 1; k < got; ++k) {
        held_.push_back(
            Pending{b.peers[k], {}, std::vector<uint8_t>(b.At(k), b.At(k) + b.Len(k))});
      }
      return;
    }
  }
  asio::post(ex_, [self = shared_from_this()] { self->Drain(); });
}

// One client datagram. False when the loop pauses for the address lookup of a new client;
// the loop goes on with Drain once the session is open.
bool Datagram::Handle(const sockaddr_in& from, const uint8_t* data, size_t n) {
  if (from.sin_family != AF_INET) return true;
  std::string key = Text(from);
  std::shared_ptr<Session> s;
  bool full;
  {
    std::lock_guard lk(smu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) s = it->second;
    full = static_cast<int64_t>(sessions_.size()) >= eng_.opts().max_sessions;
  }
  if (s) {
    const int err = s->SendToGuest(data, n);
    if (err == 0) return true;
    t_.counters->dropped.fetch_add(1);
    if (Lost(err)) return true;
    eng_.log().Debug("exposure session torn down, send to guest failed",
                     {{"exposure", t_.exposure_id}, {"client", key}, {"err", base::ErrnoError("send", err)}});
    s->Close();
    return true;
  }
  // At the cap nothing more is needed to refuse: no lookup, no socket.
  if (full) {
    Refuse(key);
    return true;
  }
  // A new client: its session needs the VM's address, read from disk off the I/O threads.
  // The loop pauses until it is known, so the client's next datagrams find the session.
  Pending p{from, std::move(key), std::vector<uint8_t>(data, data + n)};
  eng_.Lookup([self = shared_from_this(), p = std::move(p)]() mutable {
    std::string addr = self->eng_.Addr(self->t_.vm_id);
    asio::post(self->ex_, [self, p = std::move(p), addr = std::move(addr)]() mutable {
      if (self->closed_) return;
      self->Open(std::move(p), addr);
      self->Drain();
    });
  });
  return false;
}

void Datagram::Open(Pending p, const std::string& addr) {
  in_addr ip{};
  if (addr.empty() || ::inet_pton(AF_INET, addr.c_str(), &ip) != 1) {
    t_.counters->dropped.fetch_add(1);
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    t_.counters->dropped.fetch_add(1);
    return;
  }
  sockaddr_in guest{};
  guest.sin_family = AF_INET;
  guest.sin_addr = ip;
  guest.sin_port = htons(static_cast<uint16_t>(t_.guest_port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&guest), sizeof guest) != 0) {
    ::close(fd);
    t_.counters->dropped.fetch_add(1);
    return;
  }
  auto s = std::make_shared<Session>(shared_from_this(), p.key, p.from, addr);
  if (!s->Adopt(fd)) {
    t_.counters->dropped.fetch_add(1);
    return;
  }
  bool entered = false;
  {
    std::lock_guard lk(smu_);
    if (static_cast<int64_t>(sessions_.size()) < eng_.opts().max_sessions) {
      entered = sessions_.emplace(p.key, s).second;
    }
  }
  if (!entered) {
    Refuse(p.key);
    return;
  }
  full_ = false;
  eng_.log().Debug("exposure session opened", {{"exposure", t_.exposure_id},
                                               {"client", p.key},
                                               {"guest", fmt::format("{}:{}", addr, t_.guest_port)}});
  s->Start();
  const int err = s->SendToGuest(p.data.data(), p.data.size());
  if (err == 0) return;
  t_.counters->dropped.fetch_add(1);
  if (Lost(err)) return;
  eng_.log().Debug("exposure session torn down, send to guest failed",
                   {{"exposure", t_.exposure_id}, {"client", p.key}, {"err", base::ErrnoError("send", err)}});
  s->Close();
}

void Datagram::Refuse(const std::string& key) {
  const int cap = eng_.opts().max_sessions;
  t_.counters->refused.fetch_add(1);
  eng_.log().Debug("exposure refused a session at its cap",
                   {{"exposure", t_.exposure_id}, {"cap", cap}, {"client", key}});
  if (!full_) {
    full_ = true;
    eng_.log().Warn("exposure at its UDP session cap, dropping", {{"cap", cap}, {"client", key}});
  }
}

// The exposure is left unbound in the table; the next Converge binds it again. A loop whose
// socket was closed or replaced meanwhile leaves the exposure alone.
void Datagram::Die(int err) {
  bool mine = false;
  if (auto e = t_.exposure.lock()) {
    std::lock_guard lk(e->mu);
    if (e->pc.get() == this) {
      e->pc.reset();
      mine = true;
    }
  }
  if (!mine) return;
  CloseOnLoop();
  CloseSessions();
  eng_.log().Warn("exposure packet loop died", {{"exposure", t_.exposure_id}, {"err", base::ErrnoError("recvfrom", err)}});
}

// ---- one client's session ----

Session::Session(const std::shared_ptr<Datagram>& owner, std::string key, const sockaddr_in& client,
                 std::string pinned)
    : eng_(owner->eng()),
      owner_(owner),
      exposure_id_(owner->target().exposure_id),
      key_(std::move(key)),
      client_(client),
      pinned_(std::move(pinned)),
      ex_(eng_.Next()),
      guest_(ex_),
      expiry_(ex_),
      last_ns_(SteadyNowNs()) {}

bool Session::Adopt(int fd) {
  error_code ec;
  guest_.assign(udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void Session::Start() {
  asio::post(ex_, [self = shared_from_this()] {
    self->ArmExpiry();
    self->Wait();
  });
}

void Session::Close() {
  asio::post(ex_, [self = shared_from_this()] { self->End(); });
}

int Session::SendToGuest(const uint8_t* data, size_t n) {
  std::lock_guard lk(send_mu_);
  if (fd_ < 0) return EBADF;
  if (::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return errno;
  Touch();
  return 0;
}

void Session::Touch() { last_ns_.store(SteadyNowNs(), std::memory_order_relaxed); }

int64_t Session::ExpiryNs() const {
  const base::Duration idle = replied_.load() ? eng_.opts().replied_idle : eng_.opts().unreplied_idle;
  return last_ns_.load(std::memory_order_relaxed) + idle.count();
}

// Datagrams in either direction only move `last`; the timer, when it fires, sets itself
// again for the expiry that `last` gives then.
void Session::ArmExpiry() {
  expiry_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(ExpiryNs())));
  expiry_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->ended_) return;
    if (SteadyNowNs() < self->ExpiryNs()) {
      self->ArmExpiry();
      return;
    }
    self->End();
  });
}

void Session::Wait() {
  if (ended_) return;
  guest_.async_wait(udp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (self->ended_) return;
    if (ec && ec != asio::error::operation_aborted) {
      self->End();
      return;
    }
    self->OnReadable();
  });
}

void Session::OnReadable() {
  Batch& b = ThreadBatch();
  for (int taken = 0; taken < kDatagramBurst;) {
    if (ended_) return;
    const int got = b.Receive(fd_, false);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        Wait();
        return;
      }
      End();  // for instance the guest refused the port (ICMP unreachable)
      return;
    }
    taken += got;
    auto owner = owner_.lock();
    if (!owner || !owner->SendToClient(client_, b.iov, got)) {
      End();
      return;
    }
    Touch();
    replied_.store(true);
  }
  asio::post(ex_, [self = shared_from_this()] { self->OnReadable(); });
}

void Session::End() {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lk(send_mu_);
    fd_ = -1;
    error_code ignored;
    guest_.close(ignored);
  }
  expiry_.cancel();
  if (auto owner = owner_.lock()) owner->Drop(this);
  eng_.log().Debug("exposure session closed", {{"exposure", exposure_id_}, {"client", key_}});
}

}  // namespace tarno::agent::exposeproxy::detail
