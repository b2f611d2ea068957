#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/server/httpserver/internal.h"

namespace tarno::server::httpserver::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection we are closing may keep sending before we drop it: long enough
// for a client still uploading a refused body to read our answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

int64_t Ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Conn::Conn(Core* core, StrandSocket sock, std::string remote)
    : core_(core), sock_(std::move(sock)), fd_(sock_.native_handle()),
      remote_(std::move(remote)), buf_(ReadBufferLimit(core->opts.max_header_bytes)),
      timer_(sock_.get_executor()) {}

void Conn::Fault(std::exception_ptr e) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    base::LogError("http connection failed", {{"remote", remote_}, {"err", what}});
  } catch (...) {
  }
  try {
    CloseNow();
  } catch (...) {
  }
}

void Conn::Start() {
  OnStrand([self = shared_from_this()] {
    if (self->core_->draining) {
      self->CloseNow();
      return;
    }
    self->OnTimer();  // arms the time-out timer
    self->WaitRequest();
  });
}

// ---- time-outs ----

void Conn::SetDeadline(Clock::duration from_now) {
  deadline_.store(Ticks(Clock::now() + from_now));
}

void Conn::ArmTimer(Clock::time_point at) {
  uint64_t gen = ++timer_gen_;
  timer_.expires_at(at);
  timer_.async_wait(Guarded([this, gen](error_code ec) {
    if (ec || gen != timer_gen_) return;
    OnTimer();
  }));
}

// The timer fires at least once per shortest time-out and closes the connection once its
// deadline has passed. Deadlines only ever move to at least that far ahead, so a timer
// armed earlier never fires too late for them.
void Conn::OnTimer() {
  if (state_ == State::kClosed || state_ == State::kUpgraded) return;
  auto now = Clock::now();
  int64_t d = deadline_.load();
  if (d != 0 && Ticks(now) >= d) {
    // A streamed write waits for room in the socket's buffer, which the kernel offers only
    // in large steps: a reader that still takes bytes shows as a shorter queue of unsent
    // bytes, and is given another stall period.
    const int unsent = stall_watch_ ? Unsent() : -1;
    if (unsent < 0 || unsent >= unsent_mark_) {
      CloseNow();
      return;
    }
    unsent_mark_ = unsent;
    SetDeadline(core_->opts.stream_stall_timeout);
    d = deadline_.load();
  }
  auto period = std::min(core_->opts.header_read_timeout, core_->opts.idle_timeout);
  auto next = now + period;
  if (d != 0 && d < Ticks(next)) next = Clock::time_point(std::chrono::nanoseconds(d));
  ArmTimer(next);
}

// ---- accounting for the drain ----

void Conn::Count() {
  if (!counted_.exchange(true)) core_->ActiveDelta(1);
}

void Conn::Uncount() {
  if (counted_.exchange(false)) core_->ActiveDelta(-1);
}

// ---- reading requests ----

void Conn::WaitRequest() {
  if (state_ == State::kClosed || state_ == State::kUpgraded) return;
  state_ = State::kIdle;
  head_.reset();
  exchange_.reset();
  Uncount();
  if (core_->draining) {
    CloseNow();
    return;
  }
  if (buf_.size() > 0) {
    BeginRequest();
    return;
  }
  SetDeadline(first_request_ ? core_->opts.header_read_timeout : core_->opts.idle_timeout);
  sock_.async_read_some(buf_.prepare(4096),
                        Guarded([this](error_code ec, size_t n) { OnFirstBytes(ec, n); }));
}

void Conn::OnFirstBytes(error_code ec, size_t n) {
  if (state_ != State::kIdle) return;
  if (ec || n == 0 || core_->draining) {
    CloseNow();
    return;
  }
  buf_.commit(n);
  BeginRequest();
}

void Conn::BeginRequest() {
  Count();
  state_ = State::kReading;
  SetDeadline(core_->opts.header_read_timeout);
  ReadHeader();
}

void Conn::ReadHeader() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(core_->opts.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  // A head already buffered whole (a keep-alive or pipelined request) is parsed here and
  // now rather than one trip through the I/O loop later. A run of pipelined requests to
  // inline handlers recurses through here, so every few requests take the loop's trip.
  size_t head_start = 0;  // bytes of the head the parser took here
  if (buf_.size() > 0 && ++sync_heads_ < kSyncHeadsInARow) {
    error_code ec;
    const size_t used = parser_->put(buf_.data(), ec);
    if (ec != http::error::need_more && (ec || parser_->is_header_done())) {
      buf_.consume(used);
      OnHeader(ec, used);
      return;
    }
    head_start = used;
    buf_.consume(used);
  }
  sync_heads_ = 0;
  http::async_read_header(sock_, buf_, *parser_,
                          Guarded([this, head_start](error_code ec, size_t n) {
                            OnHeader(ec, head_start + n);
                          }));
}

// Answers a failed read of a request's head or body (431, 413 or 400, see
// AnswerForReadError) and closes; a read that failed for another reason just closes.
// False when `ec` is no error and reading goes on.
bool Conn::FailedRead(error_code ec) {
  if (!ec) return false;
  if (auto answer = AnswerForReadError(ec)) {
    WriteCoreError(answer->status, answer->message, true);
  } else {
    CloseNow();
  }
  return true;
}

void Conn::OnHeader(error_code ec, size_t head_bytes) {
  if (state_ != State::kReading) return;
  if (FailedRead(ec)) return;
  ClearDeadline();  // bodies take as long as they take
  HeadOutcome head = InspectHead(*parser_, head_bytes, core_->opts, remote_, ctx_root_);
  head_ = std::move(head.request);
  if (head.status != 0) {
    WriteCoreError(head.status, head.message, head.close, head.extra.empty() ? nullptr : &head.extra);
    return;
  }
  pass_oversized_ = head.pass_oversized;
  run_inline_ = head.run_inline;
  if (head.cut_short) {
    Dispatch(true);
    return;
  }
  parser_->body_limit(static_cast<std::uint64_t>(head.body_limit));
  if (head.has_body && !parser_->is_done() && EqualFold(head_->Headers().Get("Expect"), "100-continue")) {
    auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    asio::async_write(sock_, asio::buffer(*cont), Guarded([this, cont](error_code ec, size_t) {
                        if (ec) {
                          CloseNow();
                          return;
                        }
                        ReadBody();
                      }));
    return;
  }
  ReadBody();
}

void Conn::ReadBody() {
  if (parser_->is_done()) {
    Dispatch(false);
    return;
  }
  http::async_read(sock_, buf_, *parser_, Guarded([this](error_code ec, size_t) { OnBody(ec); }));
}

void Conn::OnBody(error_code ec) {
  if (state_ != State::kReading) return;
  if (ec == http::error::body_limit && pass_oversized_) {
    Dispatch(true);
    return;
  }
  if (FailedRead(ec)) return;
  Dispatch(false);
}

// ---- handling ----

void Conn::Dispatch(bool cut_short) {
  state_ = State::kHandling;
  const bool parser_keep_alive = parser_->keep_alive();
  http::request<http::string_body> msg = parser_->release();
  parser_.reset();
  Request& r = *head_;
  if (cut_short) {
    // The rest of the body is still coming: the connection closes after the answer, and
    // what is buffered of the body is no next request.
    r.SetBodyCutShort(true);
    buf_.consume(buf_.size());
  } else {
    r.SetBody(std::move(msg.body()));
  }
  msg.body().clear();
  r.SetContext(ctx_root_.WithCancel());
  bool keep_alive = !cut_short && parser_keep_alive && !core_->draining;
  const bool run_inline = run_inline_ && !cut_short;
  exchange_ = std::make_shared<Exchange>(shared_from_this(), core_, std::move(r), std::move(msg),
                                         keep_alive, run_inline);
  head_.reset();
  first_request_ = false;
  if (run_inline) {
    // The handler answers at once, here: no read is posted meanwhile (nothing can happen
    // on this connection until it returns), and what is buffered waits for it.
    sync_.store(kReadDone);
    core_->HandlerStarted();
    std::shared_ptr<Exchange> ex = exchange_;
    ex->Run();
    // Sent whole: carry on here. Otherwise the strand finishes the write and carries on.
    if (sync_.load() & kHandlerDone) {
      Continue();
    } else if (ex->later() && state_ == State::kHandling && buf_.size() == 0) {
      // Answered later from elsewhere: meanwhile, as for a worker, a read sees the client
      // leave and receives the next request. The answer comes through this strand, so it
      // cannot have come yet.
      sync_.store(0);
      StartRead();
    }
    return;
  }
  // Bytes already buffered belong to the next request; with none, post the read that
  // notices a client going away and receives the next request.
  if (buf_.size() > 0) {
    sync_.store(kReadDone);
  } else {
    sync_.store(0);
    StartRead();
  }
  core_->HandlerStarted();
  core_->pool->Submit([ex = exchange_] { ex->Run(); });
}

void Conn::Resume(std::shared_ptr<Exchange> ex, std::function<void(ResponseWriter&)> write) {
  auto task = Guarded([this, ex = std::move(ex), write = std::move(write)] {
    // Counted out however this ends; a throw out of here closes the connection.
    Core::HandlerCountedOut done{core_};
    if (state_ != State::kHandling || exchange_ != ex) return;  // closed meanwhile
    ex->AnswerLater(write);
  });
  // On an I/O thread, outside this connection's strand (answers given together there,
  // RunOnIOThread), the strand runs the answer at once when it is free: no post, no thread
  // woken. On the strand itself (a handler answering before it returned) it must wait for
  // the handler's return, as from any other thread.
  const Strand& strand = timer_.get_executor();
  if (core_->ioc.get_executor().running_in_this_thread() && !strand.running_in_this_thread()) {
    asio::dispatch(strand, std::move(task));
    return;
  }
  // The handler still counts, so the I/O threads are still there.
  if (!core_->Post(timer_.get_executor(), std::move(task))) core_->HandlerDone();
}

void Conn::StartRead() {
  read_pending_ = true;
  sock_.async_read_some(
      buf_.prepare(4096),
      asio::bind_cancellation_slot(
          read_cancel_.slot(), Guarded([this](error_code ec, size_t n) { OnRead(ec, n); })));
}

void Conn::OnRead(error_code ec, size_t n) {
  read_pending_ = false;
  if (state_ == State::kClosed || state_ == State::kUpgraded) return;
  if (n > 0) buf_.commit(n);
  if ((ec && ec != asio::error::operation_aborted) || (!ec && n == 0)) {
    peer_gone_ = true;
    if (exchange_) exchange_->Cancel();
  }
  if (after_read_) {
    auto next = std::move(after_read_);
    after_read_ = nullptr;
    next();
    return;
  }
  if (sync_.fetch_or(kReadDone) & kHandlerDone) Continue();
}

void Conn::CancelRead() {
  if (read_pending_) read_cancel_.emit(asio::cancellation_type::all);
}

// Both the response and the read have ended: go on with the next request or close.
void Conn::Continue() {
  if (state_ != State::kHandling) return;
  exchange_.reset();
  if (peer_gone_ || !keep_alive_.load() || core_->draining) {
    LingerClose();
    return;
  }
  WaitRequest();
}

void Conn::Completed(bool keep_alive, bool inline_run) {
  keep_alive_.store(keep_alive);
  if (keep_alive) SetDeadline(core_->opts.idle_timeout);
  Uncount();
  unsigned prev = sync_.fetch_or(kHandlerDone);
  if (inline_run) return;  // Dispatch carries on once the handler has returned
  if (prev & kReadDone) {
    OnStrand([self = shared_from_this()] { self->Continue(); });
  } else if (!keep_alive || core_->draining) {
    // The read would wait for a request that must not come: end it.
    OnStrand([self = shared_from_this()] { self->CancelRead(); });
  }
}

error_code Conn::WriteAndWait(std::initializer_list<std::string_view> parts) {
  // Straight from this worker while the socket takes the bytes: a stream's flush then
  // costs no copy and no hand-over to the I/O thread and back. Only what the socket does
  // not take now goes through the strand, under the stall watch.
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  bool failed = false;
  size_t sent = SendNow(parts, total, failed);
  if (sent == total) return {};
  // A failed send is repeated on the strand, which fails it the same way and marks the
  // peer gone.
  auto buf = std::make_shared<std::string>();
  buf->reserve(total - sent);
  for (std::string_view p : parts) {
    if (sent >= p.size()) {
      sent -= p.size();
      continue;
    }
    buf->append(p.substr(sent));
    sent = 0;
  }
  auto w = std::make_shared<Waiter<error_code>>();
  OnStrand([self = shared_from_this(), w, buf] {
    if (self->state_ != State::kHandling) {
      w->Complete(asio::error::not_connected);
      return;
    }
    self->WriteSome(buf, 0, w);
  });
  return w->Wait();
}

size_t Conn::SendNow(std::initializer_list<std::string_view> parts, size_t total, bool& failed) {
  constexpr size_t kMaxParts = 4;
  size_t sent = 0;
  std::lock_guard lk(fd_mu_);
  if (!fd_open_) {
    failed = true;
    return 0;
  }
  while (sent < total) {
    iovec iov[kMaxParts];
    size_t n_iov = 0;
    size_t skip = sent;
    for (std::string_view p : parts) {
      if (skip >= p.size()) {
        skip -= p.size();
        continue;
      }
      if (n_iov == kMaxParts) break;
      iov[n_iov++] = {const_cast<char*>(p.data()) + skip, p.size() - skip};
      skip = 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n_iov;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      failed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      break;
    }
  }
  return sent;
}

// Writes buf from `off` piece by piece, each piece under the stall deadline: a client that
// keeps its connection but takes no byte for stream_stall_timeout would otherwise pin this
// worker and the socket for ever. Any progress moves the deadline, so a slow reader is
// never cut.
void Conn::WriteSome(std::shared_ptr<std::string> buf, size_t off,
                     std::shared_ptr<Waiter<error_code>> w) {
  const auto at = Clock::now() + core_->opts.stream_stall_timeout;
  deadline_.store(Ticks(at));
  stall_watch_ = true;
  unsent_mark_ = Unsent();
  if (timer_.expiry() > at) ArmTimer(at);
  sock_.async_write_some(
      asio::buffer(buf->data() + off, buf->size() - off),
      Guarded([this, buf, off, w](error_code ec, size_t n) {
        if (!ec && off + n < buf->size() && state_ == State::kHandling) {
          WriteSome(buf, off + n, w);
          return;
        }
        stall_watch_ = false;
        if (state_ == State::kHandling) ClearDeadline();
        if (!ec && off + n < buf->size()) ec = asio::error::not_connected;  // closed meanwhile
        if (ec) peer_gone_ = true;
        w->Complete(ec);
      }));
}

void Conn::Finish(std::string head, std::string body, bool keep_alive, bool inline_run) {
  // Send directly from this worker while the socket takes it; hand what is left to the
  // I/O thread.
  size_t total = head.size() + body.size();
  bool failed = false;
  size_t sent = SendNow({head, body}, total, failed);
  if (failed) {
    ForceClose();
    return;
  }
  if (sent == total) {
    Completed(keep_alive, inline_run);
    return;
  }
  auto rest = std::make_shared<std::string>();
  if (sent < head.size()) {
    *rest = head.substr(sent) + body;
  } else {
    *rest = body.substr(sent - head.size());
  }
  OnStrand([self = shared_from_this(), rest, keep_alive] {
    if (self->state_ != State::kHandling) return;
    asio::async_write(self->sock_, asio::buffer(*rest),
                      self->Guarded([self = self.get(), rest, keep_alive](error_code ec, size_t) {
                        if (ec) {
                          self->CloseNow();
                          return;
                        }
                        self->Completed(keep_alive);
                      }));
  });
}

void Conn::WriteCoreError(int status, std::string_view msg, bool close, const Header* extra) {
  close = close || core_->draining;
  static const Request kEmpty;
  auto out = std::make_shared<std::string>(
      ErrorResponse(*core_, head_ ? *head_ : kEmpty, status, msg, close, extra));
  ClearDeadline();
  asio::async_write(sock_, asio::buffer(*out), Guarded([this, out, close](error_code ec, size_t) {
                      if (state_ != State::kReading) return;
                      if (ec) {
                        CloseNow();
                      } else if (close) {
                        LingerClose();
                      } else {
                        first_request_ = false;
                        WaitRequest();
                      }
                    }));
}

// ---- drain and close ----

void Conn::Drain() {
  OnStrand([self = shared_from_this()] {
    switch (self->state_) {
      case State::kIdle:
        self->CloseNow();
        break;
      case State::kHandling:
        if (self->sync_.load() & kHandlerDone) {
          self->CloseNow();  // answered; only waiting for a next request
        } else if (self->exchange_ && self->exchange_->streaming()) {
          self->exchange_->Cancel();
        }
        break;
      default:
        break;
    }
  });
}

void Conn::ForceClose() {
  OnStrand([self = shared_from_this()] { self->CloseNow(); });
}

int Conn::Unsent() {
  std::lock_guard lk(fd_mu_);
  int n = 0;
  if (!fd_open_ || ::ioctl(fd_, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

void Conn::CloseFd() {
  std::lock_guard lk(fd_mu_);
  if (!fd_open_) return;
  fd_open_ = false;
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

void Conn::CloseNow() {
  if (state_ == State::kUpgraded) return;
  Uncount();
  state_ = State::kClosed;
  ++timer_gen_;
  timer_.cancel();
  CloseFd();
  if (exchange_) {
    exchange_->Cancel();
    exchange_.reset();
  }
  std::lock_guard lk(core_->mu);
  core_->conns.erase(this);
}

// Closes our sending side, then drops whatever the client still sends for a short while
// before closing, so that it reads our last answer rather than a connection reset.
void Conn::LingerClose() {
  if (state_ == State::kClosed || state_ == State::kUpgraded) return;
  Uncount();
  state_ = State::kClosed;
  {
    std::lock_guard lk(core_->mu);
    core_->conns.erase(this);
  }
  exchange_.reset();
  {
    std::lock_guard lk(fd_mu_);
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
  }
  uint64_t gen = ++timer_gen_;
  timer_.expires_after(kLingerTime);
  timer_.async_wait(Guarded([this, gen](error_code e) {
    if (e || gen != timer_gen_) return;
    CloseFd();
  }));
  // The next read is started from the previous one's completion; the function drops
  // itself at the end so that the cycle of references ends with it.
  auto discard = std::make_shared<std::function<void()>>();
  *discard = [this, discard] {
    sock_.async_read_some(asio::buffer(linger_buf_), Guarded([this, discard](error_code e, size_t) {
                            if (e) {
                              ++timer_gen_;
                              timer_.cancel();
                              CloseFd();
                              *discard = nullptr;
                              return;
                            }
                            (*discard)();
                          }));
  };
  (*discard)();
}

}  // namespace tarno::server::httpserver::detail
