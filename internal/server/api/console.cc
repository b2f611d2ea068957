#include "internal/server/api/console.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/server/syncsvc/syncsvc.h"

namespace tarno::server::api {
namespace {

using httpserver::WebSocket;

// The sync service's tunnel as a ConsoleConn.
class SyncConn final : public ConsoleConn {
 public:
  explicit SyncConn(std::unique_ptr<syncsvc::ConsoleStream> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return s_->Read(buf); }
  base::Status Write(std::string_view data) override { return s_->Write(data); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<syncsvc::ConsoleStream> s_;
};

class SyncDialer final : public ConsoleDialer {
 public:
  explicit SyncDialer(syncsvc::Service& svc) : svc_(svc) {}
  base::Result<std::unique_ptr<ConsoleConn>> OpenConsole(const base::Context& ctx,
                                                         std::string_view host_id,
                                                         std::string_view vm_id) override {
    auto s = svc_.OpenConsole(ctx, host_id, vm_id);
    if (!s) return base::Fail(s.error());
    return std::make_unique<SyncConn>(std::move(*s));
  }

 private:
  syncsvc::Service& svc_;
};

// The length of the well-formed UTF-8 sequence that starts at s[i], or 0 when none does
// (a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF or a
// sequence cut short).
size_t WellFormedAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c == 0xE0) {
    n = 3, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    n = 3;
  } else if (c == 0xED) {
    n = 3, hi = 0x9F;
  } else if (c == 0xF0) {
    n = 4, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    n = 4;
  } else if (c == 0xF4) {
    n = 4, hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

// Console output read and not yet sent, as the messages it goes out as. The reader never
// waits on it: past `max` bytes it is overflowed, which drops what it holds.
//
// It also paces the browser's input. Input that the guest echoes comes back as output, so
// a paste forwarded faster than the browser takes its echo would overflow the outbox and
// cut a browser that is reading all along. Input therefore waits while the pending output
// plus the input not yet answered by output would pass a quarter of `max`: the echo of
// everything let through then still fits. When nothing moves for kConsoleEchoWait while
// input waits, the guest is taken not to echo and its unanswered input is forgotten.
//
// The WebSocket's I/O thread takes the messages itself (WebSocket::Drain), so a piece read
// from the console is handed over without waiting for it to be sent; whoever puts wakes
// the WebSocket afterwards.
class Outbox final : public httpserver::MessageQueue {
 public:
  explicit Outbox(size_t max) : max_(max), input_budget_(std::max<size_t>(max / 4, 1)) {}

  // False (and nothing kept) once closed or overflowed, or when `chunk` would take it past
  // max: then it is overflowed, which drops what it holds and refuses input, but does not
  // end it — the reader closes it once it has reported the overflow and closed the
  // tunnel, so the session cannot end (and close the tunnel) before that report. Pieces
  // that wait are joined into messages of up to kConsoleChunk bytes, so a browser that
  // fell behind catches up in fewer messages.
  bool Put(std::string_view chunk) {
    std::lock_guard l(mu_);
    if (closed_ || overflowed_) return false;
    if (bytes_ + chunk.size() > max_) {
      overflowed_ = true;
      pending_.clear();
      bytes_ = 0;
      cv_.notify_all();
      return false;
    }
    bytes_ += chunk.size();
    moves_++;
    unanswered_ -= std::min(unanswered_, chunk.size());
    if (!pending_.empty() && pending_.back().size() + chunk.size() <= kConsoleChunk) {
      pending_.back().append(chunk);
    } else {
      pending_.emplace_back(chunk);
    }
    cv_.notify_all();
    return true;
  }
  // Waits until `n` bytes of input may go to the console (see the class comment); false
  // once closed, when the session is over.
  bool AdmitInput(size_t n) {
    std::unique_lock l(mu_);
    // With nothing pending or unanswered, a piece goes whatever its size.
    auto fits = [&] {
      return closed_ || overflowed_ || bytes_ + unanswered_ + n <= input_budget_ ||
             (bytes_ == 0 && unanswered_ == 0);
    };
    while (!fits()) {
      const uint64_t seen = moves_;
      if (!cv_.wait_for(l, kConsoleEchoWait, [&] { return fits() || moves_ != seen; }) &&
          bytes_ == 0) {
        unanswered_ = 0;  // nothing came back: a guest that does not echo
      }
    }
    if (closed_ || overflowed_) return false;
    unanswered_ += n;
    return true;
  }
  // The next message without waiting; nullopt when none waits, `end` once closed too.
  std::optional<std::string> Pop(bool& end) override {
    std::lock_guard l(mu_);
    if (pending_.empty()) {
      end = closed_;
      return std::nullopt;
    }
    std::string m = std::move(pending_.front());
    pending_.pop_front();
    bytes_ -= m.size();
    moves_++;
    cv_.notify_all();  // input may be waiting for room
    return m;
  }
  bool Overflowed() {
    std::lock_guard l(mu_);
    return overflowed_;
  }
  // What was put still goes out; later puts fail.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const size_t max_;
  const size_t input_budget_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  size_t bytes_ = 0;
  size_t unanswered_ = 0;  // input let through and not yet matched by output
  uint64_t moves_ = 0;     // pieces put or taken, to tell a silent guest
  bool closed_ = false, overflowed_ = false;
};

// Browser → console, until the browser's side ends, the session is over or a write to the
// console fails. Each piece waits for the outbox to admit it.
void CopyToConsole(const base::Context& ctx, WebSocket& ws, ConsoleConn& conn, Outbox& out) {
  std::vector<char> buf(kConsoleChunk);
  for (;;) {
    auto part = ws.ReadSome(ctx, buf);
    if (!part) return;  // the browser's close (1000 and 1001 are its normal end), or a loss
    if (part->type == WebSocket::MessageType::kText) {
      (void)ws.Close(httpserver::kCloseUnsupportedData, "");
      return;
    }
    if (part->size == 0) continue;
    if (!out.AdmitInput(part->size)) return;
    if (!conn.Write(std::string_view(buf.data(), part->size))) return;
  }
}

// Console → outbox, piece by piece as read, until the console ends or the browser
// has fallen too far behind; then the console is closed, which gives the agent link back
// whatever of the stream was still unread, and only then the outbox, whose end ends the
// session: the fell-behind report always comes before the tunnel's end.
void ReadConsole(ConsoleConn& conn, Outbox& out, WebSocket& ws, std::string_view vm_id,
                 base::Logger& log) {
  std::vector<char> buf(kConsoleChunk);
  for (;;) {
    auto n = conn.Read(buf);
    if (!n || *n == 0) break;
    if (!out.Put(std::string_view(buf.data(), *n))) {
      if (out.Overflowed()) log.Debug("console browser fell behind; tunnel closed", {{"vm", std::string(vm_id)}});
      break;
    }
    ws.Wake();
  }
  conn.Close();
  out.Close();
  ws.Wake();  // the drain ends once what was put has gone out
}

}  // namespace

std::shared_ptr<ConsoleDialer> SyncConsoleDialer(syncsvc::Service& svc) {
  return std::make_shared<SyncDialer>(svc);
}

std::string ConsoleCloseReason(std::string_view error) {
  std::string full = "console unavailable: ";
  full += error;
  std::string_view cut(full);
  if (cut.size() > kMaxCloseReason) cut = cut.substr(0, kMaxCloseReason);
  std::string out;
  out.reserve(cut.size());
  for (size_t i = 0; i < cut.size();) {
    size_t n = WellFormedAt(cut, i);
    if (n == 0) {
      i++;  // dropped
      continue;
    }
    out.append(cut.substr(i, n));
    i += n;
  }
  return out;
}

void ServeConsole(const base::Context& ctx, WebSocket& ws, ConsoleDialer& dialer,
                  std::string_view host_id, std::string_view vm_id, base::Logger& log,
                  ConsoleOptions options) {
  std::unique_ptr<ConsoleConn> conn;
  {
    base::Context open = ctx.WithTimeout(kConsoleOpenTimeout);
    auto c = dialer.OpenConsole(open, host_id, vm_id);
    open.Cancel();  // the deadline was for the opening only
    if (!c) {
      (void)ws.Close(httpserver::kCloseInternalError, ConsoleCloseReason(c.error().Text()));
      return;
    }
    conn = std::move(*c);
  }
  const base::Duration stall =
      options.write_stall.count() > 0 ? options.write_stall : kConsoleWriteStall;
  auto out = std::make_shared<Outbox>(options.browser_lag > 0 ? options.browser_lag
                                                              : kConsoleBrowserLag);

  // Each direction ends the other by closing what the other reads: the console stream
  // fails the console read (and so closes the outbox, which also ends a wait for input
  // room), the WebSocket's close fails the browser read.
  std::jthread up([&] {
    CopyToConsole(ctx, ws, *conn, *out);
    conn->Close();
  });
  std::jthread down([&] { ReadConsole(*conn, *out, ws, vm_id, log); });
  // Until the outbox is closed and sent, or a message stalls or fails.
  (void)ws.Drain(ctx, out, stall);
  conn->Close();
  out->Close();
  (void)ws.Close(httpserver::kCloseNormal, "");
  up.join();
  down.join();
  log.Debug("console session closed", {{"vm", std::string(vm_id)}});
}

}  // namespace tarno::server::api
