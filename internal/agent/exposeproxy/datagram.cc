// UDP exposures: the exposure's socket and packet loop, one session per client address with
// a socket of its own toward the guest, the relay of the guest's replies and idle expiry.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "internal/agent/exposeproxy/internal.h"

namespace tarno::agent::exposeproxy::detail {
namespace {

// Datagrams handled per wake-up before the loop lets the thread's other work run.
constexpr int kDatagramBurst = 64;

// One receive buffer per I/O thread: a datagram is received and sent on within one handler.
uint8_t* ThreadBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buf;
  if (!buf) buf = std::make_unique<uint8_t[]>(kUdpDatagramMax);
  return buf.get();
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

bool Datagram::SendToClient(const sockaddr_in& client, const uint8_t* data, size_t n) {
  std::shared_lock lk(fd_mu_);
  if (closed_) return false;
  const ssize_t sent = ::sendto(sock_.native_handle(), data, n, MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&client), sizeof client);
  return sent >= 0 || Lost(errno);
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
  uint8_t* buf = ThreadBuffer();
  for (int i = 0; i < kDatagramBurst; ++i) {
    if (closed_) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(sock_.native_handle(), buf, kUdpDatagramMax, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        Wait();
        return;
      }
      Die(err);
      return;
    }
    if (from.sin_family != AF_INET) continue;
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
      const int err = s->SendToGuest(buf, static_cast<size_t>(n));
      if (err == 0) continue;
      t_.counters->dropped.fetch_add(1);
      if (Lost(err)) continue;
      eng_.log().Debug("exposure session torn down, send to guest failed",
                       {{"exposure", t_.exposure_id}, {"client", key}, {"err", base::ErrnoError("send", err)}});
      s->Close();
      continue;
    }
    // At the cap nothing more is needed to refuse: no lookup, no socket.
    if (full) {
      Refuse(key);
      continue;
    }
    // A new client: its session needs the VM's address, read from disk off the I/O threads.
    // The loop pauses until it is known, so the client's next datagrams find the session.
    Pending p{from, std::move(key), std::vector<uint8_t>(buf, buf + n)};
    eng_.Lookup([self = shared_from_this(), p = std::move(p)]() mutable {
      std::string addr = self->eng_.Addr(self->t_.vm_id);
      asio::post(self->ex_, [self, p = std::move(p), addr = std::move(addr)]() mutable {
        if (self->closed_) return;
        self->Open(std::move(p), addr);
        self->Drain();
      });
    });
    return;
  }
  asio::post(ex_, [self = shared_from_this()] { self->Drain(); });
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
  uint8_t* buf = ThreadBuffer();
  for (int i = 0; i < kDatagramBurst; ++i) {
    if (ended_) return;
    const ssize_t n = ::recv(fd_, buf, kUdpDatagramMax, MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        Wait();
        return;
      }
      End();  // for instance the guest refused the port (ICMP unreachable)
      return;
    }
    auto owner = owner_.lock();
    if (!owner || !owner->SendToClient(client_, buf, static_cast<size_t>(n))) {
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
