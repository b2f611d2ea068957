// The user-facing handles: blocking calls that move bytes and state under a connection's
// lock and hand the rest to the event loop.
#include "internal/transport/quic.h"

#include <cstring>
#include <utility>
#include <vector>

#include "internal/transport/quic_internal.h"

namespace tarno::transport {

using detail::ConnCore;
using detail::StreamCore;

namespace {

// What ReadHeld lets arrive before a waiting reader is woken, at most: a few wake-ups per
// 4 MiB frame, and a piece whose decoding overlaps the arrival of the next.
constexpr uint64_t kHeldWakeBytes = 512 * 1024;

// What a writer copies into blocks of its own before it hands them to the loop: the
// loop's first packets of a large write go out after a fraction of its copy.
constexpr size_t kCopyBatch = 2 * detail::kBlockSize;

// Registers `notify` to run when ctx ends; none for no context. Declare the registration
// before taking the connection's lock: it must be released after the lock is, because
// releasing it waits for a running callback, which takes that lock.
base::Context::Registration OnCancel(const base::Context* ctx, ConnCore& c,
                                     std::condition_variable& cv) {
  if (ctx == nullptr) return {};
  return ctx->OnDone([&c, &cv] {
    { std::lock_guard lk(c.mu); }  // a waiter has either seen Done() or is waiting now
    cv.notify_all();
  });
}

// One wait step for a blocked call, mu held through `lk`: fails when the context ended or
// the deadline passed, else sleeps until woken or the deadline.
base::Status WaitStep(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                      const base::Context* ctx,
                      const std::optional<detail::Clock::time_point>& deadline) {
  if (ctx && ctx->Done()) return base::Fail(*ctx->Err());
  if (deadline) {
    if (detail::Clock::now() >= *deadline) return base::Fail(ErrTimeout);
    cv.wait_until(lk, *deadline);
  } else {
    cv.wait(lk);
  }
  return {};
}

// Copies `data` into send blocks of its own, without the connection's lock.
std::vector<std::unique_ptr<char[]>> CopyToBlocks(detail::SendBuffer& sbuf,
                                                  std::string_view data) {
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve((data.size() + detail::kBlockSize - 1) / detail::kBlockSize);
  for (size_t off = 0; off < data.size(); off += detail::kBlockSize) {
    blocks.push_back(sbuf.NewBlock());
    std::memcpy(blocks.back().get(), data.data() + off,
                std::min(detail::kBlockSize, data.size() - off));
  }
  return blocks;
}

// Ends a writer's copy (mu held): its `n` bytes join the stream's send buffer, unless the
// stream was reset or the connection closed meanwhile (false: nothing more goes out).
bool EndCopy(ConnCore& c, StreamCore& s, std::span<std::unique_ptr<char[]>> blocks, size_t n) {
  s.copying = false;
  if (std::exchange(s.copy_waiters, false)) s.write_cv.notify_all();
  if (s.write_shut || c.close_info) {
    s.sbuf.Recycle(blocks);
    return false;
  }
  s.sbuf.AppendBlocks(blocks, n);
  return true;
}

bool Open(ConnCore::State s) {
  return s == ConnCore::State::kHandshake || s == ConnCore::State::kOpen;
}

}  // namespace

// ---- Stream

Stream::Stream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}

Stream::~Stream() {
  // A stream nobody holds any more: end our sending side cleanly and stop the peer's.
  ConnCore& c = *conn_->core_;
  bool wake = false;
  {
    std::lock_guard lk(c.mu);
    if (Open(c.state)) {
      if (!core_->fin_wanted && !core_->write_shut) {
        core_->fin_wanted = true;
        c.QueueSend(core_);
        wake = true;
      }
      if (!core_->fin_received && !core_->read_err) {
        c.StopReading(*core_, 0);
        wake = true;
      } else if (!core_->rbuf.empty()) {
        // The peer finished but nobody read the rest: its connection credit comes back.
        c.DroppedUnread(core_->rbuf.Clear());
        wake = true;
      }
    }
  }
  if (wake) conn_->ep_->Wake(conn_->core_);
}

int64_t Stream::ID() const { return core_->id; }

base::Result<size_t> Stream::Read(std::span<char> buf) { return ReadImpl(nullptr, buf); }

base::Result<size_t> Stream::Read(const base::Context& ctx, std::span<char> buf) {
  return ReadImpl(&ctx, buf);
}

template <typename T, typename Take>
base::Result<T> Stream::ReadWith(const base::Context* ctx, uint64_t want, Take take) {
  ConnCore& c = *conn_->core_;
  StreamCore& s = *core_;
  auto reg = OnCancel(ctx, c, s.read_cv);
  bool wake = false;
  base::Result<T> res = base::Fail(ErrEOF);
  {
    std::unique_lock lk(c.mu);
    for (;;) {
      if (s.read_err) {
        res = base::Fail(*s.read_err);
        break;
      }
      if (!s.rbuf.empty()) {
        auto [got, n] = take(s.rbuf);
        wake = c.ReturnCredit(s, n) && c.WantStep();
        res = std::move(got);
        break;
      }
      if (s.fin_received) {
        res = base::Fail(ErrEOF);
        break;
      }
      if (c.close_info) {
        res = base::Fail(c.CloseError());
        break;
      }
      s.read_low_water = want;
      auto st = WaitStep(lk, s.read_cv, ctx, s.read_deadline);
      s.read_low_water = 1;
      if (!st) {
        res = base::Fail(st.error());
        break;
      }
    }
  }
  if (wake) conn_->ep_->Wake(conn_->core_);
  return res;
}

base::Result<size_t> Stream::ReadImpl(const base::Context* ctx, std::span<char> buf) {
  if (buf.empty()) return 0;
  return ReadWith<size_t>(ctx, 1, [buf](detail::RecvQueue& q) {
    const size_t n = q.Read(buf);
    return std::pair{n, n};
  });
}

base::Result<HeldBytes> Stream::ReadHeld(size_t max) {
  if (max == 0) return base::Fail("read of no bytes");
  const uint64_t want =
      std::min<uint64_t>({max, kHeldWakeBytes, conn_->core_->MaxLowWater()});
  return ReadWith<HeldBytes>(nullptr, want, [max](detail::RecvQueue& q) {
    HeldBytes held = q.Take(max);
    const size_t n = held.bytes.size();
    return std::pair{std::move(held), n};
  });
}

base::Status Stream::Write(std::string_view data) { return WriteImpl(nullptr, data); }

base::Status Stream::Write(const base::Context& ctx, std::string_view data) {
  return WriteImpl(&ctx, data);
}

base::Status Stream::WriteImpl(const base::Context* ctx, std::string_view data) {
  ConnCore& c = *conn_->core_;
  StreamCore& s = *core_;
  auto reg = OnCancel(ctx, c, s.write_cv);
  bool wake = false;
  base::Status res;
  {
    std::unique_lock lk(c.mu);
    for (;;) {
      if (c.close_info) {
        res = base::Fail(c.CloseError());
        break;
      }
      if (s.write_err) {
        res = base::Fail(*s.write_err);
        break;
      }
      if (s.fin_wanted || s.write_shut) {
        res = base::Fail(ErrWriteClosed);
        break;
      }
      if (data.empty()) break;
      if (s.copying) {  // another writer's bytes are on their way in: ours follow them
        s.copy_waiters = true;
        if (auto st = WaitStep(lk, s.write_cv, ctx, s.write_deadline); !st) {
          res = base::Fail(st.error());
          break;
        }
        continue;
      }
      uint64_t unsent = s.sbuf.Unsent();
      if (unsent < c.cfg.send_buffer) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), c.cfg.send_buffer - unsent));
        // Whole blocks' worth beyond the last block's room is copied with the lock released
        // (CopyToBlocks): the loop holds the lock while it encrypts and sends, and a copy of
        // a megabyte under it would stall the sending for as long as the copy takes.
        const size_t room = s.sbuf.TailRoom();
        const size_t here = n >= room + detail::kBlockSize ? room : n;
        // In batches of a few blocks: the loop sends the first while the rest is copied.
        n = std::min(n, here + kCopyBatch);
        if (here > 0) {
          s.sbuf.Append(data.substr(0, here));
          data.remove_prefix(here);
          n -= here;
          c.QueueSend(core_);
          // One wake-up per batch: while an earlier one has not been acted on, the loop's
          // next step takes these bytes too.
          if (c.WantStep()) wake = true;
        }
        if (n > 0) {
          s.copying = true;
          lk.unlock();
          // The loop starts on what is already queued while we copy.
          if (std::exchange(wake, false)) conn_->ep_->Wake(conn_->core_);
          auto blocks = CopyToBlocks(s.sbuf, data.substr(0, n));
          lk.lock();
          if (!EndCopy(c, s, blocks, n)) continue;  // the checks above say why
          data.remove_prefix(n);
          c.QueueSend(core_);
          if (c.WantStep()) wake = true;
        }
        continue;
      }
      // Full: let the loop start draining before we sleep (the wake-up is a system call,
      // so not under the lock; everything is checked again after it).
      if (wake) {
        wake = false;
        lk.unlock();
        conn_->ep_->Wake(conn_->core_);
        lk.lock();
        continue;
      }
      // The loop wakes us once half the buffer has gone out (or on any failure).
      s.write_waiting = true;
      if (auto st = WaitStep(lk, s.write_cv, ctx, s.write_deadline); !st) {
        res = base::Fail(st.error());
        break;
      }
    }
  }
  if (wake) conn_->ep_->Wake(conn_->core_);
  return res;
}

void Stream::SetReadDeadline(std::optional<TimePoint> t) {
  ConnCore& c = *conn_->core_;
  std::lock_guard lk(c.mu);
  core_->read_deadline = t;
  core_->read_cv.notify_all();
}

void Stream::SetWriteDeadline(std::optional<TimePoint> t) {
  ConnCore& c = *conn_->core_;
  std::lock_guard lk(c.mu);
  core_->write_deadline = t;
  core_->write_cv.notify_all();
}

void Stream::SetDeadline(std::optional<TimePoint> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

base::Status Stream::CloseWrite() {
  ConnCore& c = *conn_->core_;
  {
    std::unique_lock lk(c.mu);
    // Bytes a write is still copying in were taken before this call: the FIN follows them.
    // (A copy is a memcpy of at most a few blocks: the wait is brief.)
    while (core_->copying) {
      core_->copy_waiters = true;
      core_->write_cv.wait(lk);
    }
    if (core_->fin_wanted || core_->write_shut) return {};
    if (c.close_info) return base::Fail(c.CloseError());
    core_->fin_wanted = true;
    c.QueueSend(core_);
  }
  conn_->ep_->Wake(conn_->core_);
  return {};
}

void Stream::CancelWrite(uint64_t code) {
  ConnCore& c = *conn_->core_;
  {
    std::lock_guard lk(c.mu);
    if (core_->write_shut || !Open(c.state)) return;
    c.ResetWriting(*core_, code);
  }
  conn_->ep_->Wake(conn_->core_);
}

void Stream::CancelRead(uint64_t code) {
  ConnCore& c = *conn_->core_;
  {
    std::lock_guard lk(c.mu);
    if (core_->read_err) return;
    c.StopReading(*core_, code);
  }
  conn_->ep_->Wake(conn_->core_);
}

// ---- Connection

Connection::Connection(std::shared_ptr<detail::Endpoint> ep, std::shared_ptr<ConnCore> core)
    : ep_(std::move(ep)), core_(std::move(core)) {}

Connection::~Connection() {
  if (core_->RequestClose(0, "")) ep_->Wake(core_);
}

base::Result<std::shared_ptr<Stream>> Connection::OpenStream(const base::Context& ctx) {
  ConnCore& c = *core_;
  auto reg = OnCancel(&ctx, c, c.cv);
  std::unique_lock lk(c.mu);
  for (;;) {
    if (c.close_info) return base::Fail(c.CloseError());
    if (c.state == ConnCore::State::kOpen) {
      int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<StreamCore>(id, true, c.pool);
        s->ng_known = true;
        ngtcp2_conn_set_stream_user_data(c.conn, id, s.get());
        c.streams.emplace(id, s);
        lk.unlock();
        return std::shared_ptr<Stream>(new Stream(shared_from_this(), std::move(s)));
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        return base::Failf("open stream: {}", ngtcp2_strerror(rv));
      }
    }
    if (auto st = WaitStep(lk, c.cv, &ctx, std::nullopt); !st) return base::Fail(st.error());
  }
}

base::Result<std::shared_ptr<Stream>> Connection::AcceptStream(const base::Context& ctx) {
  ConnCore& c = *core_;
  auto reg = OnCancel(&ctx, c, c.cv);
  bool wake = false;
  std::shared_ptr<StreamCore> s;
  {
    std::unique_lock lk(c.mu);
    for (;;) {
      if (c.close_info) return base::Fail(c.CloseError());
      if (!c.incoming.empty()) {
        s = std::move(c.incoming.front());
        c.incoming.pop_front();
        s->accepted = true;
        // Already finished on the wire: its stream credit can go back at once.
        if (!s->ng_open && s->ng_known) {
          c.ReturnStreamLimit(*s);
          wake = true;
        }
        break;
      }
      if (auto st = WaitStep(lk, c.cv, &ctx, std::nullopt); !st) return base::Fail(st.error());
    }
  }
  if (wake) ep_->Wake(core_);
  return std::shared_ptr<Stream>(new Stream(shared_from_this(), std::move(s)));
}

void Connection::Close(uint64_t code, std::string_view reason) {
  if (core_->RequestClose(code, reason)) ep_->Wake(core_);
}

const base::Context& Connection::Context() const { return core_->ctx; }

std::optional<CloseInfo> Connection::GetCloseInfo() const { return core_->GetCloseInfo(); }

std::string Connection::RemoteAddr() const { return core_->remote_addr.String(); }

std::string Connection::LocalAddr() const { return core_->local_addr.String(); }

// ---- Listener

Listener::Listener(std::shared_ptr<detail::Endpoint> ep) : ep_(std::move(ep)) {}

Listener::~Listener() { Close(); }

base::Result<std::shared_ptr<Connection>> Listener::Accept(const base::Context& ctx) {
  auto ep = ep_;  // the endpoint outlives the wait even if Close races with it
  auto c = ep->Accept(&ctx);
  if (!c) return base::Fail(c.error());
  return std::shared_ptr<Connection>(new Connection(std::move(ep), std::move(*c)));
}

void Listener::Close() { ep_->CloseListener(); }

std::string Listener::Addr() const { return ep_->bound().String(); }

base::Result<std::unique_ptr<Listener>> Listen(std::string_view addr, const ServerTLSConfig& tls,
                                               const QUICConfig& config) {
  // The errors name the address themselves ("bind 127.0.0.1:4433: ..."); the caller says
  // what it was listening for.
  auto local = detail::ResolveUDP(addr, true);
  if (!local) return base::Fail(local.error());
  auto ep = detail::Endpoint::NewListener(*local, tls, config);
  if (!ep) return base::Fail(ep.error());
  return std::unique_ptr<Listener>(new Listener(std::move(*ep)));
}

base::Result<std::shared_ptr<Connection>> Dial(const base::Context& ctx, std::string_view addr,
                                               const ClientTLSConfig& tls,
                                               const QUICConfig& config) {
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Error::Wrap(fmt::format("quic dial {}", addr), e));
  };
  if (ctx.Done()) return fail(*ctx.Err());
  auto remote = detail::ResolveUDP(addr, false);
  if (!remote) return fail(remote.error());
  auto made = detail::Endpoint::NewDialer(*remote, tls, config);
  if (!made) return fail(made.error());
  auto [ep, core] = std::move(*made);
  std::shared_ptr<Connection> conn(new Connection(ep, core));
  ConnCore& c = *core;
  std::optional<base::Error> err;
  {
    auto reg = OnCancel(&ctx, c, c.cv);
    std::unique_lock lk(c.mu);
    for (;;) {
      // A handshake that completed is a connection, even if the peer closed it before this
      // thread woke: the caller reads the peer's code and reason from it like any close.
      if (c.opened) break;
      if (c.close_info) {
        err = c.CloseError();
        break;
      }
      if (auto st = WaitStep(lk, c.cv, &ctx, std::nullopt); !st) {
        err = st.error();
        break;
      }
    }
  }
  if (err) return fail(*err);  // dropping `conn` closes what is left of the attempt
  return conn;
}

}  // namespace tarno::transport
