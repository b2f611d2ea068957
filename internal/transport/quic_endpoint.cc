// The event loop of a listener or of a dialed connection: socket I/O, connection-ID
// routing, timers, wake-ups from user threads, version negotiation and stateless resets.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/transport/quic_internal.h"

namespace tarno::transport::detail {

namespace {

constexpr size_t kRecvBudget = 64;  // datagrams read before the loop writes again
// Datagrams one recvmmsg takes on a listener, which serves many peers; a dialer has one
// peer and reads one at a time (its buffer stays at 64 KiB, as thousands may run at once).
constexpr size_t kListenerRecvSlots = 16;
// Packets the loop collects from its connections before it sends them, so that one
// sendmmsg carries many connections' datagrams.
constexpr size_t kTxFlushPackets = 256;
// And the bytes they may hold, which bounds the queue where packets are large (loopback).
constexpr size_t kTxFlushBytes = kTxFlushPackets * kMaxPacket;
// How long a closing endpoint lets its connections' closing periods run.
constexpr ngtcp2_duration kShutdownGrace = NGTCP2_SECONDS;

// An eventfd: one read takes the whole count.
void Drain(int fd) {
  uint64_t v;
  (void)!read(fd, &v, sizeof v);
}

}  // namespace

// ---- CallbackRunner

CallbackRunner& CallbackRunner::Get() {
  static CallbackRunner* r = new CallbackRunner();  // lives as long as the process
  return *r;
}

CallbackRunner::CallbackRunner() {
  std::thread([this] { Run(); }).detach();
}

void CallbackRunner::Post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void CallbackRunner::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return !q_.empty(); });
    auto fn = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;  // destroy captures outside the lock too
    lk.lock();
  }
}

// ---- EndpointReaper

EndpointReaper& EndpointReaper::Get() {
  // Destroyed at exit, before the libraries' own teardown, after waiting for what it holds.
  static EndpointReaper r;
  return r;
}

EndpointReaper::EndpointReaper() : thread_([this] { Run(); }) {}

EndpointReaper::~EndpointReaper() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void EndpointReaper::Add(Endpoint* ep) {
  {
    std::lock_guard lk(mu_);
    q_.push_back(ep);
  }
  cv_.notify_one();
}

void EndpointReaper::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return done_ || !q_.empty(); });
    if (q_.empty()) return;
    Endpoint* ep = q_.front();
    q_.pop_front();
    lk.unlock();
    delete ep;  // waits for its loop: the closing periods run out first
    lk.lock();
  }
}

// ---- Endpoint set-up and teardown

Endpoint::Endpoint(int fd, bool server, const QUICConfig& cfg)
    : server_(server),
      cfg_(cfg),
      sock_(fd, server),
      loopback_payload_(std::min(kLoopbackPayload, LoopbackMaxPayload(fd))),
      pool_(std::make_shared<BlockPool>(server ? 64 : 8)) {
  gnutls_rnd(GNUTLS_RND_KEY, reset_secret_, sizeof reset_secret_);
  gnutls_rnd(GNUTLS_RND_KEY, retry_secret_, sizeof retry_secret_);
}

base::Status Endpoint::Start() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  evfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || evfd_ < 0) return base::Fail(base::ErrnoError("quic loop", errno));
  for (int fd : {sock_.fd(), evfd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return base::Fail(base::ErrnoError("quic loop", errno));
    }
  }
  thread_ = std::thread([this] { Run(); });
  return {};
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::NewListener(const Addr& local,
                                                              const ServerTLSConfig& tls,
                                                              const QUICConfig& cfg) {
  if (!tls.credentials) return base::Fail("server TLS settings without a key pair");
  auto fd = OpenListenSocket(local);
  if (!fd) return base::Fail(fd.error());
  std::shared_ptr<Endpoint> ep(new Endpoint(*fd, true, cfg), Endpoint::Retire);
  ep->server_tls_ = tls;
  if (tls.reset_secret.size() == sizeof ep->reset_secret_) {
    std::memcpy(ep->reset_secret_, tls.reset_secret.data(), sizeof ep->reset_secret_);
  }
  if (auto st = ep->Start(); !st) return base::Fail(st.error());
  return ep;
}

base::Result<std::pair<std::shared_ptr<Endpoint>, std::shared_ptr<ConnCore>>> Endpoint::NewDialer(
    const Addr& remote, const ClientTLSConfig& tls, const QUICConfig& cfg) {
  auto fd = OpenDialSocket(remote);
  if (!fd) return base::Fail(fd.error());
  std::shared_ptr<Endpoint> ep(new Endpoint(*fd, false, cfg), Endpoint::Retire);
  auto c = std::make_shared<ConnCore>(false, cfg, ep->pool_);
  if (auto st = c->InitClient(ep->sock_.bound(), remote, tls, ep->MaxPayloadTo(remote)); !st) {
    return base::Fail(st.error());
  }
  ep->Register(c);  // before the loop runs: no other thread sees the maps yet
  if (auto st = ep->Start(); !st) return base::Fail(st.error());
  ep->Wake(c);  // the loop sends the first flight
  return std::make_pair(ep, c);
}

void Endpoint::RequestStop() {
  {
    std::lock_guard lk(wake_mu_);
    if (stop_) return;
    stop_ = true;
  }
  uint64_t one = 1;
  if (evfd_ >= 0) (void)!write(evfd_, &one, sizeof one);
}

void Endpoint::Retire(Endpoint* ep) {
  ep->RequestStop();
  EndpointReaper::Get().Add(ep);
}

Endpoint::~Endpoint() {
  if (thread_.joinable()) {
    RequestStop();
    thread_.join();
  }
  // The loop is gone: what is left is ours alone.
  std::set<std::shared_ptr<ConnCore>> left;
  for (auto& [key, c] : by_cid_) left.insert(c);
  by_cid_.clear();
  for (auto& c : left) {
    c->Abort();
    auto info = c->GetCloseInfo();
    CallbackRunner::Get().Post([c, err = info->error] { c->ctx.CancelWith(err); });
  }
  {
    std::lock_guard lk(accept_mu_);
    accept_q_.clear();
  }
  for (int fd : {epfd_, evfd_}) {
    if (fd >= 0) close(fd);
  }
}

// ---- Any thread

void Endpoint::Wake(const std::shared_ptr<ConnCore>& c) {
  bool signal = false;
  {
    std::lock_guard lk(wake_mu_);
    if (!c->wake_queued) {
      c->wake_queued = true;
      woken_.push_back(c);
    }
    if (!signalled_) signalled_ = signal = true;
  }
  if (signal) {
    uint64_t one = 1;
    (void)!write(evfd_, &one, sizeof one);
  }
}

base::Result<std::shared_ptr<ConnCore>> Endpoint::Accept(const base::Context* ctx) {
  base::Context::Registration reg;
  if (ctx) {
    reg = ctx->OnDone([this] {
      { std::lock_guard lk(accept_mu_); }
      accept_cv_.notify_all();
    });
  }
  for (;;) {
    std::shared_ptr<ConnCore> c;
    {
      std::unique_lock lk(accept_mu_);
      for (;;) {
        if (!accept_q_.empty()) {
          c = std::move(accept_q_.front());
          accept_q_.pop_front();
          break;
        }
        if (listener_closed_) return base::Fail(ErrListenerClosed);
        if (ctx && ctx->Done()) return base::Fail(*ctx->Err());
        accept_cv_.wait(lk);
      }
    }
    // One that closed while it waited in the queue is of no use to anybody.
    if (!c->GetCloseInfo()) return c;
  }
}

void Endpoint::CloseListener() {
  std::deque<std::shared_ptr<ConnCore>> left;
  {
    std::lock_guard lk(accept_mu_);
    if (listener_closed_) return;
    listener_closed_ = true;
    left.swap(accept_q_);
  }
  accept_cv_.notify_all();
  for (auto& c : left) {
    if (c->RequestClose(0, "server is not accepting connections")) Wake(c);
  }
}

// ---- The loop

void Endpoint::Run() {
  // Left untouched until datagrams land in it: memory only for the slots in use.
  std::unique_ptr<uint8_t[]> rxbuf = std::make_unique_for_overwrite<uint8_t[]>(
      UdpSocket::kRecvSlot * (server_ ? kListenerRecvSlots : 1));
  // The wait below ends at the earliest timer, which pacing puts microseconds ahead; the
  // default slack of 50 us would stretch every such gap.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  epoll_event evs[8];
  for (;;) {
    // Connections that stopped at their packet budget step again after a look at the
    // socket (acknowledgements first), without sleeping. Otherwise the loop sleeps until
    // the earliest timer: the wait's own time-out, rather than a timer descriptor that
    // would need a system call each time some connection's expiry moves (every packet
    // moves one).
    timespec wait{};
    const timespec* timeout = &wait;
    if (dirty_.empty() || tx_blocked_) timeout = UntilNextTimer(wait);
    int n = epoll_pwait2(epfd_, evs, std::size(evs), timeout, nullptr);
    if (n < 0 && errno != EINTR) break;  // cannot happen with valid descriptors
    bool stop_seen = false;
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == sock_.fd()) {
        if (evs[i].events & EPOLLOUT) FlushBlocked();
        if (evs[i].events & (EPOLLIN | EPOLLERR)) ReadPackets(rxbuf.get());
      } else if (fd == evfd_) {
        Drain(evfd_);
        TakeWakes();
        std::lock_guard lk(wake_mu_);
        stop_seen = stop_;
      }
    }
    if (!timers_.empty() && timers_.begin()->first <= Now()) HandleTimers();
    if (stop_seen && stop_deadline_ == UINT64_MAX) {
      // Close what is still open and give the closing periods a little time.
      stop_deadline_ = Now() + kShutdownGrace;
      std::vector<std::shared_ptr<ConnCore>> all;
      for (auto& [key, c] : by_cid_) all.push_back(c);
      for (auto& c : all) {
        c->RequestClose(0, "");
        c->StopDraining();  // nothing more to send there, and nobody waits for it
        MarkDirty(c);
      }
    }
    ProcessDirty();
    SendTx();
    if (stop_deadline_ != UINT64_MAX && (by_cid_.empty() || Now() >= stop_deadline_)) break;
  }
}

void Endpoint::ReadPackets(uint8_t* buf) {
  if (!server_) {
    Datagram dg;
    for (size_t i = 0; i < kRecvBudget; ++i) {
      if (!sock_.Recv(std::span(buf, UdpSocket::kRecvSlot), dg)) break;
      Dispatch(dg, buf, Now());
    }
    WakeFed();
    return;
  }
  Datagram dgs[kListenerRecvSlots];
  for (size_t got = 0; got < kRecvBudget;) {
    size_t n = sock_.RecvMany(std::span(buf, UdpSocket::kRecvSlot * kListenerRecvSlots), dgs);
    if (n == 0) break;
    ngtcp2_tstamp now = Now();
    for (size_t i = 0; i < n; ++i) Dispatch(dgs[i], buf + i * UdpSocket::kRecvSlot, now);
    got += n;
    if (n < kListenerRecvSlots) break;  // the socket is empty for now
  }
  WakeFed();
}

void Endpoint::Fed(ConnCore& c) {
  if (c.fed) return;
  c.fed = true;
  fed_.push_back(c.shared_from_this());
}

void Endpoint::WakeFed() {
  for (auto& c : fed_) {
    c->fed = false;
    c->WakeQueued();
  }
  fed_.clear();
}

void Endpoint::Dispatch(const Datagram& dg, const uint8_t* data, ngtcp2_tstamp now) {
  // Consecutive segments for the same connection go in under one hold of its lock.
  std::vector<std::span<const uint8_t>> run;
  ConnCore* run_conn = nullptr;
  auto flush = [&] {
    if (run_conn != nullptr && !run.empty()) {
      run_conn->OnDatagrams(dg.local, dg.remote, run, now, tx_);
      Fed(*run_conn);
      MarkDirty(run_conn->shared_from_this());
    }
    run.clear();
    run_conn = nullptr;
  };
  size_t seg = dg.segment == 0 ? dg.len : dg.segment;
  for (size_t off = 0; off < dg.len; off += seg) {
    size_t len = std::min(seg, dg.len - off);
    ConnCore* c = Route(data + off, len, dg.local, dg.remote, now);
    if (c != run_conn) flush();
    if (c != nullptr) {
      run_conn = c;
      run.emplace_back(data + off, len);
    }
  }
  flush();
}

ConnCore* Endpoint::Route(const uint8_t* data, size_t len, const Addr& local, const Addr& remote,
                          ngtcp2_tstamp now) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a client's first datagram is padded to 1200 bytes; answering smaller ones
    // would let a spoofer use us as an amplifier.
    if (server_ && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) SendVersionNegotiation(vc, local, remote);
    return nullptr;
  }
  if (rv != 0) return nullptr;
  auto it = by_cid_.find(CidKey::From(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) return it->second.get();
  if (!server_) {
    // A dialing endpoint has one connection. A short-header packet for no connection ID of
    // ours may be a stateless reset from a server that lost the connection (a restart):
    // only the connection can recognise the token, so hand it the packet.
    if (vc.version == 0 && !by_cid_.empty()) return by_cid_.begin()->second.get();
    return nullptr;
  }
  if (vc.version != 0) {
    NewServerConn(data, len, local, remote, now);
  } else {
    SendStatelessReset(vc, len, local, remote, now);
  }
  return nullptr;
}

void Endpoint::NewServerConn(const uint8_t* data, size_t len, const Addr& local,
                             const Addr& remote, ngtcp2_tstamp now) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  bool refuse;
  {
    std::lock_guard lk(accept_mu_);
    refuse = listener_closed_ || accept_q_.size() >= cfg_.accept_backlog;
  }
  if (refuse) return RefuseInitial(hd, local, remote, NGTCP2_CONNECTION_REFUSED);

  std::optional<ngtcp2_cid> original_dcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid;
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret_,
                                         sizeof retry_secret_, hd.version, remote.sa(),
                                         remote.len, &hd.dcid, kRetryTokenLifetime, now) != 0) {
      // Not ours, too old, or minted for another address: the client must start over.
      return RefuseInitial(hd, local, remote, NGTCP2_INVALID_TOKEN);
    }
    original_dcid = odcid;
  } else if (handshakes_.size() >= cfg_.retry_threshold) {
    // Many handshakes are open at once, perhaps from forged addresses: from here on a new
    // client first proves that it receives at its address, and until it does it costs us
    // nothing but this one small answer.
    return SendRetry(hd, local, remote, now);
  }

  // Full: the handshake that started first goes. A real client finishes within a few round
  // trips, so the oldest is the one least likely to finish.
  while (!handshakes_.empty() && handshakes_.size() >= std::max<size_t>(cfg_.max_handshakes, 1)) {
    ShedOldestHandshake();
  }
  auto c = std::make_shared<ConnCore>(true, cfg_, pool_);
  if (!c->InitServer(hd, local, remote, *server_tls_, reset_secret_,
                     original_dcid ? &*original_dcid : nullptr, MaxPayloadTo(remote))) {
    return;
  }
  Register(c);
  c->handshake_pos = handshakes_.insert(handshakes_.end(), c);
  std::span<const uint8_t> first(data, len);
  c->OnDatagrams(local, remote, std::span(&first, 1), now, tx_);
  Fed(*c);
  MarkDirty(c);
}

void Endpoint::SendRetry(const ngtcp2_pkt_hd& hd, const Addr& local, const Addr& remote,
                         ngtcp2_tstamp now) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token, retry_secret_, sizeof retry_secret_, hd.version, remote.sa(), remote.len, &scid,
      &hd.dcid, now);
  if (tokenlen < 0) return;
  // Far smaller than the padded Initial that asked for it: no use as an amplifier.
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid,
                                             &hd.dcid, token, static_cast<size_t>(tokenlen));
  if (n > 0) tx_.Add(remote, local, buf, static_cast<size_t>(n));
}

void Endpoint::RefuseInitial(const ngtcp2_pkt_hd& hd, const Addr& local, const Addr& remote,
                             uint64_t code) {
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid,
                                                        &hd.dcid, code, nullptr, 0);
  if (n > 0) tx_.Add(remote, local, buf, static_cast<size_t>(n));
}

void Endpoint::ShedOldestHandshake() {
  std::shared_ptr<ConnCore> c = handshakes_.front();
  EndHandshake(*c);
  // Nothing is sent: the peer may not be where the packets claimed to come from. A real
  // one that was this slow gives up at its own handshake time-out and dials again.
  c->Abort();
  MarkDirty(c);  // the next pass forgets it
}

void Endpoint::EndHandshake(ConnCore& c) {
  if (!c.handshake_pos) return;
  handshakes_.erase(*c.handshake_pos);
  c.handshake_pos.reset();
}

void Endpoint::SendVersionNegotiation(const ngtcp2_version_cid& vc, const Addr& local,
                                      const Addr& remote) {
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid,
                                                        vc.scidlen, vc.dcid, vc.dcidlen,
                                                        versions, std::size(versions));
  if (n > 0) tx_.Add(remote, local, buf, static_cast<size_t>(n));
}

void Endpoint::SendStatelessReset(const ngtcp2_version_cid& vc, size_t len, const Addr& local,
                                  const Addr& remote, ngtcp2_tstamp now) {
  // A reset must be shorter than what provoked it (so two endpoints cannot loop) and still
  // look like a short-header packet: at least 21 bytes.
  constexpr size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (vc.dcidlen != kCidLen || len <= kMinReset + 1) return;
  if (!resets_.Take(now)) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_, sizeof reset_secret_,
                                                   &cid) != 0) {
    return;
  }
  size_t total = std::min<size_t>(len - 1, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  uint8_t rand[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, rand, randlen);
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rand, randlen);
  if (n > 0) tx_.Add(remote, local, buf, static_cast<size_t>(n));
}

void Endpoint::TakeWakes() {
  std::vector<std::shared_ptr<ConnCore>> w;
  {
    std::lock_guard lk(wake_mu_);
    w.swap(woken_);
    signalled_ = false;
    for (auto& c : w) c->wake_queued = false;
  }
  for (auto& c : w) MarkDirty(c);
}

void Endpoint::HandleTimers() {
  ngtcp2_tstamp now = Now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    ConnCore* c = timers_.begin()->second;
    timers_.erase(timers_.begin());
    c->timer_key = UINT64_MAX;
    c->OnTimer(now, tx_);
    MarkDirty(c->shared_from_this());
  }
}

void Endpoint::MarkDirty(const std::shared_ptr<ConnCore>& c) {
  if (c->dirty) return;
  c->dirty = true;
  dirty_.push_back(c);
}

void Endpoint::ProcessDirty() {
  std::vector<std::shared_ptr<ConnCore>> again;
  while (!dirty_.empty() && !tx_blocked_) {
    std::vector<std::shared_ptr<ConnCore>> list;
    list.swap(dirty_);
    size_t i = 0;
    for (; i < list.size() && !tx_blocked_; ++i) {
      list[i]->dirty = false;
      if (Process(list[i])) {
        list[i]->dirty = true;
        again.push_back(list[i]);
      }
      if (tx_.packets() >= kTxFlushPackets || tx_.bytes() >= kTxFlushBytes) SendTx();
    }
    // The socket is full: the rest waits until it drains.
    for (; i < list.size(); ++i) dirty_.push_back(std::move(list[i]));
  }
  for (auto& c : again) dirty_.push_back(std::move(c));
}

bool Endpoint::Process(const std::shared_ptr<ConnCore>& c) {
  ConnCore::StepResult r = c->Step(Now(), tx_);
  for (auto& [added, key] : r.cid_changes) {
    if (added) {
      by_cid_[key] = c;
      c->cids.push_back(key);
    } else {
      auto it = by_cid_.find(key);
      if (it != by_cid_.end() && it->second == c) by_cid_.erase(it);
      std::erase(c->cids, key);
    }
  }
  if (r.handshake_done || r.finished) EndHandshake(*c);
  if (r.handshake_done && server_ && !r.finished) QueueAccepted(c);
  if (r.closed_now) {
    // User code may hang on the context; it must not run on the loop.
    auto info = c->GetCloseInfo();
    CallbackRunner::Get().Post([c, err = info->error] { c->ctx.CancelWith(err); });
  }
  if (r.finished) {
    Forget(c);
    return false;
  }
  SetTimer(*c, r.expiry);
  return r.more;
}

void Endpoint::QueueAccepted(const std::shared_ptr<ConnCore>& c) {
  bool refuse = false;
  {
    std::lock_guard lk(accept_mu_);
    if (listener_closed_ || accept_q_.size() >= cfg_.accept_backlog) {
      refuse = true;
    } else {
      accept_q_.push_back(c);
    }
  }
  if (refuse) {
    if (c->RequestClose(0, "server is not accepting connections")) MarkDirty(c);
    return;
  }
  accept_cv_.notify_one();
}

void Endpoint::Register(const std::shared_ptr<ConnCore>& c) {
  for (const auto& key : c->cids) by_cid_[key] = c;
}

void Endpoint::Forget(const std::shared_ptr<ConnCore>& c) {
  SetTimer(*c, UINT64_MAX);
  for (const auto& key : c->cids) {
    auto it = by_cid_.find(key);
    if (it != by_cid_.end() && it->second == c) by_cid_.erase(it);
  }
  c->cids.clear();
}

void Endpoint::SetTimer(ConnCore& c, ngtcp2_tstamp t) {
  if (c.timer_key == t) return;
  if (c.timer_key != UINT64_MAX) timers_.erase({c.timer_key, &c});
  c.timer_key = t;
  if (t != UINT64_MAX) timers_.insert({t, &c});
}

const timespec* Endpoint::UntilNextTimer(timespec& ts) const {
  ngtcp2_tstamp t = timers_.empty() ? UINT64_MAX : timers_.begin()->first;
  t = std::min(t, stop_deadline_);
  if (t == UINT64_MAX) return nullptr;
  const ngtcp2_tstamp now = Now();
  const ngtcp2_tstamp wait = t > now ? t - now : 0;
  ts.tv_sec = static_cast<time_t>(wait / NGTCP2_SECONDS);
  ts.tv_nsec = static_cast<long>(wait % NGTCP2_SECONDS);
  return &ts;
}

size_t Endpoint::MaxPayloadTo(const Addr& remote) const {
  return IsLoopback(remote) ? loopback_payload_ : 0;
}

void Endpoint::SendTx() {
  if (tx_.empty()) return;
  const auto& batches = tx_.batches();
  size_t i = 0;
  if (pending_.empty()) {
    std::vector<OutDatagram>& out = out_;
    out.clear();
    for (const auto& b : batches) {
      out.push_back(OutDatagram{&b.remote, &b.local, tx_.data() + b.off, b.len, b.segment});
    }
    size_t partial = 0;
    i = sock_.SendMany(out, partial);
    if (i < batches.size()) {
      // The socket buffer is full. Keep the rest of this datagram (whole packets: sending
      // stops between them) and everything after it, in order, for when the socket drains.
      const auto& b = batches[i];
      TxQueue::Batch rest = b;
      rest.len = b.len - partial;
      const uint8_t* from = tx_.data() + b.off + partial;
      pending_.emplace_back(rest, std::vector<uint8_t>(from, tx_.data() + b.off + b.len));
      ++i;
    }
  }
  for (; i < batches.size(); ++i) {
    const auto& b = batches[i];
    pending_.emplace_back(b, std::vector<uint8_t>(tx_.data() + b.off, tx_.data() + b.off + b.len));
  }
  tx_.Clear();
  if (!pending_.empty() && !tx_blocked_) {
    tx_blocked_ = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.fd = sock_.fd();
    epoll_ctl(epfd_, EPOLL_CTL_MOD, sock_.fd(), &ev);
  }
}

void Endpoint::FlushBlocked() {
  while (!pending_.empty()) {
    auto& [b, bytes] = pending_.front();
    size_t sent = sock_.Send(b.remote, &b.local, bytes, b.segment);
    if (sent < bytes.size()) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(sent));
      b.len = bytes.size();
      return;
    }
    pending_.pop_front();
  }
  if (tx_blocked_) {
    tx_blocked_ = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = sock_.fd();
    epoll_ctl(epfd_, EPOLL_CTL_MOD, sock_.fd(), &ev);
  }
}

}  // namespace tarno::transport::detail
