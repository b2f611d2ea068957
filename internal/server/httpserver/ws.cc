// The WebSocket hand-off: the handshake checks, the upgrade of a connection and the
// blocking WebSocket object over Beast's stream.
#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/url.h"
#include "internal/server/httpserver/internal.h"

namespace tarno::server::httpserver::detail {

namespace {

// Whether a comma-separated header (over all its fields) lists `token`, in any case.
bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.Values(name)) {
    while (!v.empty()) {
      // Each turn cuts one item off the front. For "keep-alive, Upgrade" the comma is at 10: item
      // is "keep-alive" and v becomes " Upgrade"; the next turn finds no comma, takes the rest and
      // leaves v empty, which ends the loop.
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (EqualFold(item, token)) return true;
    }
  }
  return false;
}

// Response fields of the handler that are not copied into the handshake's answer: the decorator
// copies with set, which replaces a field of the same name and would overwrite what the handshake
// itself put there.
bool SkipOnUpgrade(std::string_view name) {
  for (std::string_view n : {"Content-Length", "Content-Type", "Transfer-Encoding", "Connection",
                             "Upgrade", "Sec-WebSocket-Accept", "Sec-WebSocket-Protocol",
                             "Sec-WebSocket-Extensions", "Server"}) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

// The largest message Read takes whole.
constexpr size_t kMaxMessage = 16 * 1024 * 1024;

// The text names the socket error, but the cause is ErrWebSocketClosed whatever `ec` was, so a
// caller can test for that one cause.
base::Error IoError(std::string_view doing, error_code ec) {
  return base::Error::WithCause(fmt::format("{}: {}", doing, ec.message()), ErrWebSocketClosed);
}

// Each blocking call posts its work to the stream's executor and waits on a Waiter that the
// completion handler fills, so the stream is touched there only. A call made from that executor
// would wait for work queued behind itself.
class WebSocketImpl final : public WebSocket {
 public:
  explicit WebSocketImpl(std::shared_ptr<WsState> st) : st_(std::move(st)) {}

  ~WebSocketImpl() override {
    // The posted closure holds its own reference, so the state outlives this object until the
    // close has run. When Post refuses, nothing would run it later, so the close happens right
    // here.
    auto st = st_;
    if (!st->core->Post(st->ws.get_executor(), [st] { st->CloseTcp(); })) st->CloseTcp();
  }

  base::Result<Message> Read(const base::Context& ctx) override {
    struct Got {
      error_code ec;
      Message msg;
      CloseStatus close;
    };
    // Shared with the completion handler, which may still be inside Complete when Wait returns and
    // this call drops its reference.
    auto w = std::make_shared<Waiter<Got>>();
    auto st = st_;
    bool posted = st->core->Post(st->ws.get_executor(), [st, w] {
      if (st->tcp_closed) {
        w->Complete(Got{asio::error::not_connected, {}, {}});
        return;
      }
      st->ws.read_message_max(kMaxMessage);  // ReadSome lifts it
      st->ws.async_read(st->rbuf, [st, w](error_code ec, size_t) {
        Got g{ec, {}, {}};
        if (!ec) {
          g.msg.type = st->ws.got_text() ? MessageType::kText : MessageType::kBinary;
          g.msg.data = beast::buffers_to_string(st->rbuf.data());
          // async_read appends to rbuf; without this the next message would begin with the bytes
          // of this one.
          st->rbuf.consume(st->rbuf.size());
        } else if (ec == websocket::error::closed) {
          g.close = TakePeerClose(*st);
        }
        w->Complete(std::move(g));
      });
    });
    // Nothing was queued, so nothing would ever complete `w`; waiting on it would block for good.
    if (!posted) return base::Fail(ErrWebSocketClosed);
    // Cancelling does not end just this read: it closes the TCP side, which makes the pending read
    // fail and so releases Wait. The connection is gone afterwards.
    auto reg = CloseOnDone(ctx);
    Got g = w->Wait();
    reg.Reset();
    // The outcome is looked at before the context, so a message that arrived just as ctx ended is
    // still delivered.
    if (!g.ec) return std::move(g.msg);
    return base::Fail(ReadError(ctx, g.ec, std::move(g.close)));
  }

  base::Result<Part> ReadSome(const base::Context& ctx, std::span<char> buf) override {
    // A frame without payload that does not end its message yields nothing: read on.
    for (;;) {
      auto part = ReadSomeOnce(ctx, buf);
      if (!part || part->size > 0 || part->last) return part;
    }
  }

  // Returns when this message's `done` has run: after its write completed, or when CloseTcp
  // dropped it from the queue. A context that ends meanwhile closes the whole connection.
  base::Status Write(const base::Context& ctx, std::string_view data) override {
    // Turns away only calls that begin after Close. One that slips in behind the close frame is
    // queued and then ended by CloseTcp with not_connected.
    if (st_->close_called) return base::Fail(ErrWebSocketClosed);
    auto w = std::make_shared<Waiter<error_code>>();
    WsState::WriteOp op;
    op.data = std::string(data);
    op.done = [w](error_code ec) { w->Complete(ec); };
    if (!Enqueue(std::move(op))) return base::Fail(ErrWebSocketClosed);
    auto reg = CloseOnDone(ctx);
    error_code ec = w->Wait();
    reg.Reset();
    if (!ec) return {};
    // Cancellation shows up here as a socket error, because it works by closing the socket; the
    // context is asked first so that the caller sees the real reason.
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    return base::Fail(IoError("websocket write", ec));
  }

  base::Status Drain(const base::Context& ctx, std::shared_ptr<MessageQueue> q,
                     base::Duration stall) override {
    if (st_->close_called) return base::Fail(ErrWebSocketClosed);
    auto w = std::make_shared<WsState::DrainWaiter>();
    auto st = st_;
    // The strand then pulls messages from `q` itself, one after each finished write. The waiter is
    // completed by FinishDrain, on the queue's end, a failed write or the close of the connection.
    if (!st->core->Post(st->ws.get_executor(), [st, q = std::move(q), stall, w]() mutable {
          st->BeginDrain(std::move(q), stall, w);
        })) {
      return base::Fail(ErrWebSocketClosed);
    }
    auto reg = CloseOnDone(ctx);
    error_code ec = w->Wait();
    reg.Reset();
    if (!ec) return {};
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    // CloseTcp reports timed_out to the drain only when the stall timer caused the close, which
    // sets a stall apart from other losses.
    if (ec == asio::error::timed_out) {
      return base::Fail(base::Error::WithCause("websocket write stalled", ErrWebSocketClosed));
    }
    return base::Fail(IoError("websocket write", ec));
  }

  void Wake() override {
    // The exchange lets one caller per idle spell post: of two Wakes in a row, the first turns
    // true into false and posts, the second sees false and returns.
    if (!st_->drain_idle.exchange(false)) return;  // the strand is busy and will look again
    auto st = st_;
    (void)st->core->Post(st->ws.get_executor(), [st] { st->StartWrite(); });
  }

  base::Status Close(int code, std::string_view reason) override {
    // Only the first call sends a close frame; later ones return success at once, without waiting
    // for the first to finish.
    if (st_->close_called.exchange(true)) return {};
    auto w = std::make_shared<Waiter<error_code>>();
    WsState::WriteOp op;
    op.close = true;
    // A control frame carries at most 125 bytes, two of which are the status code, leaving 123 for
    // the reason: of a 130-byte reason the last 7 are dropped.
    op.reason = websocket::close_reason(static_cast<websocket::close_code>(code),
                                        reason.substr(0, std::min<size_t>(reason.size(), 123)));
    op.done = [w](error_code ec) { w->Complete(ec); };
    if (!Enqueue(std::move(op))) return base::Fail(ErrWebSocketClosed);
    error_code ec = w->Wait();
    // The peer may have closed first, in which case ours was answered already.
    if (!ec || ec == websocket::error::closed) return {};
    return base::Fail(IoError("websocket close", ec));
  }

 private:
  base::Result<Part> ReadSomeOnce(const base::Context& ctx, std::span<char> buf) {
    struct Got {
      error_code ec;
      Part part;
      CloseStatus close;
    };
    auto w = std::make_shared<Waiter<Got>>();
    auto st = st_;
    bool posted = st->core->Post(st->ws.get_executor(), [st, w, buf] {
      if (st->tcp_closed) {
        w->Complete(Got{asio::error::not_connected, {}, {}});
        return;
      }
      // The bytes go to the caller as they come: no message is held whole, so no bound.
      st->ws.read_message_max(0);
      st->ws.async_read_some(asio::buffer(buf.data(), buf.size()), [st, w](error_code ec, size_t n) {
        Got g{ec, {}, {}};
        if (!ec) {
          g.part.type = st->ws.got_text() ? MessageType::kText : MessageType::kBinary;
          g.part.size = n;
          g.part.last = st->ws.is_message_done();
        } else if (ec == websocket::error::closed) {
          g.close = TakePeerClose(*st);
        }
        w->Complete(std::move(g));
      });
    });
    if (!posted) return base::Fail(ErrWebSocketClosed);
    // The read writes into `buf` until it completes; closing on cancellation completes it,
    // and only then does this return.
    auto reg = CloseOnDone(ctx);
    Got g = w->Wait();
    reg.Reset();
    if (!g.ec) return g.part;
    return base::Fail(ReadError(ctx, g.ec, std::move(g.close)));
  }

  // The peer's close frame, on the I/O thread, once a read ended with it; the TCP side is
  // closed too, since nothing more can be read.
  static CloseStatus TakePeerClose(WsState& st) {
    CloseStatus close{st.ws.reason().code, std::string(st.ws.reason().reason.c_str())};
    st.CloseTcp();
    return close;
  }

  // Why a read failed: the caller's cancellation, the peer's close, or the connection.
  static base::Error ReadError(const base::Context& ctx, error_code ec, CloseStatus close) {
    // Must come first: an ended context closes the socket, so `ec` would then describe only the
    // consequence.
    if (ctx.Done()) return ctx.Err().value_or(base::ErrCanceled);
    if (ec == websocket::error::closed) return PeerClosed(std::move(close));
    return IoError("websocket read", ec);
  }

  static base::Error PeerClosed(CloseStatus close) {
    std::string text = fmt::format("websocket closed by peer: status {}", close.code);
    if (!close.reason.empty()) {
      // Appended piece by piece: g++ 12 warns (-Wrestrict) about `" " + string` here.
      text += ' ';
      text += base::Quote(close.reason);
    }
    return base::Error::WithPayload(std::move(text), std::move(close));
  }

  // On false the op was never queued and its `done` will not run, so the caller must not wait for
  // it.
  bool Enqueue(WsState::WriteOp op) {
    auto st = st_;
    auto shared_op = std::make_shared<WsState::WriteOp>(std::move(op));
    return st->core->Post(st->ws.get_executor(), [st, shared_op] {
      if (st->tcp_closed) {
        shared_op->done(asio::error::not_connected);
        return;
      }
      st->wq.push_back(std::move(*shared_op));
      // Does nothing while another write is in flight; that write's completion calls StartWrite
      // again and reaches this op in its turn.
      st->StartWrite();
    });
  }

  base::Context::Registration CloseOnDone(const base::Context& ctx) {
    auto st = st_;
    // The callback runs on whichever thread ends the context, so the close is posted to the
    // stream's executor instead of being done in place.
    return ctx.OnDone([st] { st->core->Post(st->ws.get_executor(), [st] { st->CloseTcp(); }); });
  }

  std::shared_ptr<WsState> st_;
};

}  // namespace

// The timer shares the stream's executor, so its handler never runs alongside the stream's own. It
// reads `ws`, which must therefore be declared, and so initialized, before it.
WsState::WsState(std::shared_ptr<Core> c, tcp::socket sock)
    : core(std::move(c)), ws(std::move(sock)), stall_timer(ws.get_executor()) {}

// Not part of the constructor, since weak_from_this is empty until a shared_ptr owns the object.
// The entry is weak and keeps nothing alive; CloseTcp removes it.
void WsState::Register() {
  std::lock_guard lk(core->mu);
  core->websockets.emplace(this, weak_from_this());
}

// Keeps one write in flight, as Beast allows no second one. Ops queued by Write and Close go ahead
// of the drain, which is asked for a message only when wq is empty.
void WsState::StartWrite() {
  if (writing || tcp_closed) return;
  if (wq.empty() && !PullDrain()) return;
  writing = true;
  auto self = shared_from_this();
  auto done = [self](error_code ec) {
    // The flag is cleared and the op taken off before CloseTcp can run; otherwise CloseTcp would
    // take the front for a write still in flight and leave it in the queue.
    self->writing = false;
    auto op = std::move(self->wq.front());
    self->wq.pop_front();
    // Before CloseTcp, so the drain gets the write's own error and not the general not_connected.
    // After a stall the drain has already finished and this does nothing.
    if (op.drained && ec) self->FinishDrain(ec);
    if (op.close || ec) self->CloseTcp();
    if (op.done) op.done(ec);
    self->StartWrite();
  };
  // The op stays at the front while it is sent, because async_write only borrows op.data; `done`
  // takes it off.
  WriteOp& op = wq.front();
  if (op.close) {
    ws.async_close(op.reason, done);
  } else {
    if (op.drained) WatchStall();
    ws.binary(true);
    ws.async_write(asio::buffer(op.data), [done](error_code ec, size_t) { done(ec); });
  }
}

void WsState::BeginDrain(std::shared_ptr<MessageQueue> q, base::Duration d,
                         std::shared_ptr<DrainWaiter> w) {
  // CloseTcp has already run and will not run again, so no later step would complete this waiter.
  if (tcp_closed) {
    w->Complete(asio::error::not_connected);
    return;
  }
  drain = std::move(q);
  drain_done = std::move(w);
  stall = d;
  StartWrite();
}

bool WsState::PullDrain() {
  if (!drain) return false;
  // Set before Pop, not after. If Pop found nothing and a message arrived before the flag was set,
  // its Wake would see false and post nothing, and the message would lie there until another Wake.
  drain_idle.store(true);
  bool end = false;
  std::optional<std::string> m = drain->Pop(end);
  if (!m) {
    if (end) FinishDrain({});
    return false;
  }
  // From here a Wake need not post: this message's completion calls StartWrite, which pulls again.
  // A Wake that came just before posts a StartWrite that finds `writing` set and returns.
  drain_idle.store(false);
  WriteOp op;
  op.data = std::move(*m);
  op.drained = true;
  wq.push_back(std::move(op));
  return true;
}

// The first caller decides the result: it clears `drain`, so later calls return early and the
// waiter is completed once.
void WsState::FinishDrain(error_code ec) {
  if (!drain) return;
  drain.reset();
  drain_idle.store(false);
  auto w = std::move(drain_done);
  w->Complete(ec);
}

void WsState::WatchStall() {
  write_began = std::chrono::steady_clock::now();
  // One timer serves many messages: while it is armed, a new message only moves write_began. A
  // stall of zero or less turns the watch off.
  if (stall.count() > 0 && !stall_armed) ArmStall(write_began + stall);
}

void WsState::ArmStall(std::chrono::steady_clock::time_point at) {
  stall_armed = true;
  stall_timer.expires_at(at);
  stall_timer.async_wait([self = shared_from_this()](error_code ec) {
    // Cleared ahead of the early returns, or the next drained message would believe a timer was
    // running and go unwatched.
    self->stall_armed = false;
    if (ec || self->tcp_closed) return;
    // Only a drained message in flight is timed; an idle drain re-arms with its next one.
    if (!self->writing || !self->wq.front().drained) return;
    // With a stall of 10 s, a message begun at 0 arms the timer for 10. If it finishes and another
    // begins at 7, the timer fires at 10, finds 17 due and is set again for 17.
    const auto due = self->write_began + self->stall;
    if (std::chrono::steady_clock::now() < due) {
      self->ArmStall(due);  // a later message began since the timer was set
      return;
    }
    // Set before CloseTcp, which reads it to choose the error the drain ends with.
    self->stalled = true;
    self->CloseTcp();
  });
}

void WsState::CloseTcp() {
  if (tcp_closed) return;
  // Set before anything else, so that callbacks run below find the connection closed and start no
  // new write.
  tcp_closed = true;
  stall_timer.cancel();
  FinishDrain(stalled ? error_code(asio::error::timed_out) : error_code(asio::error::not_connected));
  error_code ec;
  auto& sock = beast::get_lowest_layer(ws);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  // Closing makes the read and write in flight complete with an error, and their handlers then
  // release whoever waits on them. Errors of the shutdown and close themselves are ignored.
  sock.close(ec);
  // Writes queued behind the one in flight will never go out.
  for (size_t i = writing ? 1 : 0; i < wq.size();) {
    // The index stays put because erase moves the next op into its place: with one op in flight
    // and two behind it, i is 1 both times. The front is left to its own completion.
    auto op = std::move(wq[i]);
    wq.erase(wq.begin() + static_cast<long>(i));
    if (op.done) op.done(asio::error::not_connected);
  }
  std::lock_guard lk(core->mu);
  core->websockets.erase(this);
}

std::unique_ptr<WebSocket> MakeWebSocket(std::shared_ptr<WsState> st) {
  return std::make_unique<WebSocketImpl>(std::move(st));
}

base::Result<std::shared_ptr<WsState>> Conn::Upgrade(const Exchange& ex) {
  auto w = std::make_shared<UpgradeWaiter>();
  // `ex` is captured by reference; the Wait below keeps the caller, and with it `ex`, in place
  // until the handshake has succeeded or failed.
  OnStrand([self = shared_from_this(), &ex, w] {
    auto proceed = [self, &ex, w] {
      std::shared_ptr<WsState> st;
      // An exception leaving here would skip every Complete, and the handler's thread would wait
      // forever.
      try {
        self->UpgradeNow(ex, w, st);
      } catch (const std::exception& e) {
        // Beast could not build the handshake's answer (a field of the handler's over its
        // size limit, say): no answer can go out, so the connection ends.
        self->FailUpgrade(st, w, e.what());
      } catch (...) {
        self->FailUpgrade(st, w, "unknown exception");
      }
    };
    // A read still pending uses the socket that UpgradeNow moves away, so the upgrade has to
    // follow that read's end. The continuation is stored before the cancel, to be there when the
    // read completes.
    if (self->read_pending_) {
      self->after_read_ = proceed;
      self->CancelRead();
    } else {
      proceed();
    }
  });
  return w->Wait();
}

void Conn::FailUpgrade(const std::shared_ptr<WsState>& st, const std::shared_ptr<UpgradeWaiter>& w,
                       std::string_view what) {
  base::LogError("http websocket upgrade failed", {{"remote", remote_}, {"err", what}});
  // Once `st` is set the socket has moved into it, and only its CloseTcp can close it; before that
  // the connection still owns it.
  if (st) {
    st->CloseTcp();
  } else {
    CloseNow();
  }
  w->Complete(base::Fail(base::Error::WithCause(fmt::format("websocket handshake: {}", what),
                                                ErrConnectionClosed)));
}

// The upgrade itself, on the strand. `st` is set as soon as the WebSocket owns the socket.
void Conn::UpgradeNow(const Exchange& ex, const std::shared_ptr<UpgradeWaiter>& w,
                      std::shared_ptr<WsState>& st) {
  if (state_ != State::kHandling) {
    w->Complete(base::Fail(ErrConnectionClosed));
    return;
  }
  if (buf_.size() > 0) {
    // Frames sent before our answer would be lost to the WebSocket layer.
    CloseNow();
    w->Complete(base::Fail("websocket: client sent data before the handshake completed"));
    return;
  }
  ++timer_gen_;
  timer_.cancel();
  state_ = State::kUpgraded;
  Uncount();
  exchange_.reset();
  {
    std::lock_guard lk(core_->mu);
    core_->conns.erase(this);
  }
  {
    std::lock_guard lk(fd_mu_);
    fd_open_ = false;  // the descriptor now belongs to the WebSocket
  }
  st = std::make_shared<WsState>(core_->shared_from_this(), std::move(sock_));
  st->Register();
  // Ten seconds bound the handshake and the closing handshake. There is no idle limit and no
  // keep-alive ping, so Beast does not drop a peer for being silent.
  st->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10),
                                                    websocket::stream_base::none(), false});
  Header fields = ex.headers();
  // `fields` is held by value, because the stream keeps the decorator after this method has
  // returned.
  st->ws.set_option(websocket::stream_base::decorator([fields](websocket::response_type& res) {
    for (const auto& [n, v] : fields.Fields()) {
      if (!SkipOnUpgrade(n)) res.set(n, v);
    }
    res.set(http::field::server, "tarno");
  }));
  // The handshake as Beast reads it: the request line, and the fields the Request holds.
  auto req = std::make_shared<http::request<http::string_body>>();
  req->method_string(ex.beast_request().method_string());
  req->target(ex.beast_request().target());
  req->version(ex.beast_request().version());
  // insert keeps repeated fields apart, where set would leave only the last of them.
  for (const auto& [n, v] : ex.request().Headers().Fields()) req->insert(n, v);
  st->ws.async_accept(*req, [st, w, req](error_code ec) {
    if (ec) {
      st->CloseTcp();
      w->Complete(base::Fail(IoError("websocket handshake", ec)));
      return;
    }
    w->Complete(st);
  });
}

base::Result<std::unique_ptr<WebSocket>> Exchange::AcceptWebSocket(const Request& r) {
  if (hijacked_ || header_sent_ || broken_) {
    return base::Fail(base::Error::WithCause("websocket: response already started", ErrUpgradeRefused));
  }
  // Sends an ordinary HTTP error and returns the same text as the error, so by the time the caller
  // sees ErrUpgradeRefused the client has been given its answer.
  auto refuse = [&](int status, std::string msg) {
    WriteError(*this, status, msg);
    return base::Fail(base::Error::WithCause(std::move(msg), ErrUpgradeRefused));
  };
  const Header& h = r.Headers();
  if (r.Method() != "GET" || r.VersionMinor() < 1) {
    return refuse(400, "websocket: the handshake must be an HTTP/1.1 GET request");
  }
  if (!HasToken(h, "Connection", "upgrade") || !HasToken(h, "Upgrade", "websocket")) {
    return refuse(400, "websocket: not a websocket handshake (Connection: Upgrade and Upgrade: websocket required)");
  }
  if (h.Get("Sec-WebSocket-Version") != "13") {
    // Tells the client which version to retry with; it must be set before refuse writes the
    // response.
    headers_.Set("Sec-WebSocket-Version", "13");
    return refuse(426, "websocket: unsupported Sec-WebSocket-Version (13 required)");
  }
  auto key = base::Base64Decode(h.Get("Sec-WebSocket-Key"), base::Base64Variant::kStandard);
  // The key is 16 bytes, sent as 24 base64 characters; anything that decodes to another length is
  // refused.
  if (!key || key->size() != 16) {
    return refuse(400, "websocket: missing or malformed Sec-WebSocket-Key");
  }
  // A request without Origin passes, as clients other than browsers often send none. When present,
  // its host must equal the request's Host in any case; the scheme is not compared.
  if (h.Has("Origin")) {
    std::string_view origin = h.Get("Origin");
    auto u = base::ParseURL(origin);
    if (!u || u->host.empty()) {
      return refuse(403, fmt::format("request Origin {} is not a valid URL with a host",
                                     base::Quote(origin)));
    }
    if (!EqualFold(u->host, r.Host())) {
      return refuse(403, fmt::format("request Origin {} is not authorized for Host {}",
                                     base::Quote(u->host), base::Quote(r.Host())));
    }
  }
  if (inline_) {
    // The upgrade waits on the strand this handler runs on.
    base::LogError("http websocket upgrade from a handler run inline", {{"path", r.Path()}});
    return refuse(500, "internal error");
  }
  // Set before the attempt: from here the connection is no longer available for an HTTP answer,
  // which is why a failure below is only returned and not sent through refuse.
  hijacked_ = true;
  auto st = conn_->Upgrade(*this);
  if (!st) return base::Fail(st.error());
  return MakeWebSocket(std::move(*st));
}

}  // namespace tarno::server::httpserver::detail
