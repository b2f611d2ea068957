/*
 * Gives a test blocking calls on one WebSocket connection while a single I/O thread does the
 * socket work. Dial connects, begins the handshake and starts that thread; the read loop then
 * moves messages into an inbox guarded by a mutex, from which Read takes them, and ReadBytes,
 * ReadUntil and ReadClose build on Read. Send and Close hand their operation to the I/O thread and
 * wait for its result, under a second mutex, so reading goes on meanwhile. A close stays in the
 * inbox for later reads, while other read errors are reported once the inbox is empty.
 */
#include "test/e2e/wsclient.h"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace tarno::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

// Like a browser, the client reads at all times: one read loop on the client's I/O thread
// queues every message (and the close) for Read. Writes are made on that thread too, one
// at a time.
struct WsClient::Impl {
  // Declared before the stream and the work guard, which refer to it, and so destroyed after them.
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  // Keeps the I/O thread running between operations; dropped by the destructor.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(ioc)};
  std::thread io;
  bool paused = false, reading = false;  // I/O thread only

  // Guards `inbox` and `failed`, which the I/O thread fills and the reading thread waits on.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WsRead> inbox;
  std::optional<std::string> failed;  // the read loop ended without a close
  beast::flat_buffer buf;

  std::mutex write_mu;  // one Send or Close at a time

  // A stream allows one pending read at a time, so `reading` makes an extra call harmless. A pause
  // does not cancel a read already started: one more message may still be queued.
  void ReadNext() {
    if (paused || reading) return;
    reading = true;
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      reading = false;
      std::lock_guard l(mu);
      if (ec == websocket::error::closed) {
        inbox.push_back({.data = {}, .closed = WsClose{ws.reason().code, std::string(ws.reason().reason.c_str())}});
      } else if (ec) {
        // A connection that ends without a close frame is how a dropped session looks.
        if (ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == beast::error::timeout) {
          inbox.push_back({.data = {}, .closed = WsClose{}});
        } else {
          failed = ec.message();
        }
      } else {
        inbox.push_back({beast::buffers_to_string(buf.data()), ws.got_binary(), std::nullopt});
        // Without this the next message would be appended to the one just queued.
        buf.consume(buf.size());
      }
      cv.notify_all();
      if (!ec) asio::post(ioc, [this] { ReadNext(); });
    });
  }

  // Runs `op` (which starts an asynchronous operation calling `done` once) on the I/O
  // thread and waits for it.
  beast::error_code Run(const std::function<void(std::function<void(beast::error_code)>)>& op) {
    std::promise<beast::error_code> p;
    auto f = p.get_future();
    asio::post(ioc, [&] { op([&p](beast::error_code ec) { p.set_value(ec); }); });
    return f.get();
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the socket ends a pending read, and dropping the guard lets run() return once its
// handlers are done. The join must come before `impl_` is freed, since those handlers use it.
WsClient::~WsClient() {
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->ws.next_layer().close(ec);
    impl_->work.reset();
  });
  if (impl_->io.joinable()) impl_->io.join();
}

// Returns before the change takes effect. While paused, unread data piles up in the socket
// buffers, so the sender comes to feel a slow reader.
void WsClient::Pause(bool paused) {
  asio::post(impl_->ioc, [this, paused] {
    impl_->paused = paused;
    impl_->ReadNext();
  });
}

base::Result<std::unique_ptr<WsClient>> WsClient::Dial(int port, const std::string& target,
                                                       const std::string& origin,
                                                       HttpResponse* refusal,
                                                       std::chrono::milliseconds within) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  auto& sock = impl->ws.next_layer();
  // This connect blocks the caller; `within` limits the handshake only.
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  if (ec) return base::Failf("connect: {}", ec.message());
  // As browsers do: a keystroke goes out at once, not held back until the last one's
  // acknowledgement (which a delayed ACK can hold for tens of milliseconds).
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  impl->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
    req.set(http::field::user_agent, "tarno-e2e console client");
  }));
  // The handshake on the I/O thread too, so that its deadline can end it.
  websocket::response_type res;
  std::promise<beast::error_code> p;
  auto f = p.get_future();
  impl->ws.async_handshake(res, fmt::format("127.0.0.1:{}", port), target,
                           [&p](beast::error_code e) { p.set_value(e); });
  Impl* raw = impl.get();
  // Started only after the handshake is set up, so the two threads don't touch the stream at once.
  impl->io = std::thread([raw] { raw->ioc.run(); });
  // From here every return, failures included, goes through the client's destructor, which stops
  // the thread. `raw` is needed because `impl` is now empty.
  auto client = std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
  // On a timeout, closing the socket makes the handshake finish with an error. The f.get() below
  // must still wait for that, as the handler uses the locals `res` and `p`.
  if (f.wait_for(within) != std::future_status::ready) {
    asio::post(raw->ioc, [raw] {
      beast::error_code e;
      raw->ws.next_layer().close(e);
    });
  }
  ec = f.get();
  if (ec) {
    if (refusal != nullptr) {
      refusal->status = static_cast<int>(res.result_int());
      refusal->status_line =
          fmt::format("HTTP/1.1 {} {}", res.result_int(), std::string(res.reason()));
      refusal->body = res.body();
      for (const auto& h : res) {
        std::string name(h.name_string());
        // One spelling for lookups: "Content-Type" is stored as "content-type".
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        refusal->headers.emplace(name, std::string(h.value()));
      }
    }
    return base::Failf("websocket handshake: {} (HTTP {})", ec.message(), res.result_int());
  }
  asio::post(raw->ioc, [raw] {
    raw->ws.binary(true);
    raw->ReadNext();
  });
  return client;
}

// `data` is not copied; it need only last for the call, which waits for the write to end. The text
// or binary mode is set on the stream, so the lock also keeps another Send from changing it first.
base::Status WsClient::Send(std::string_view data, bool text) {
  std::lock_guard l(impl_->write_mu);
  auto ec = impl_->Run([&](auto done) {
    impl_->ws.text(text);
    impl_->ws.async_write(asio::buffer(data.data(), data.size()),
                          [done](beast::error_code e, size_t) { done(e); });
  });
  if (ec) return base::Failf("websocket write: {}", ec.message());
  return {};
}

base::Result<WsRead> WsClient::Read(std::chrono::milliseconds within) {
  std::unique_lock l(impl_->mu);
  if (!impl_->cv.wait_for(l, within, [&] { return !impl_->inbox.empty() || impl_->failed; })) {
    return base::Failf("no message within {} ms", within.count());
  }
  // Messages queued before a failure are handed out first; after that each call returns the same
  // error.
  if (impl_->inbox.empty()) return base::Failf("websocket read: {}", *impl_->failed);
  WsRead r = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  // The close stays for later reads.
  if (r.closed) impl_->inbox.push_front(r);
  return r;
}

// Counts only bytes added by this call and never splits a message: with n = 100 and two messages
// of 60, `got` grows by 120. The time limit applies to each message, not to the whole.
base::Status WsClient::ReadBytes(size_t n, std::string& got, size_t max_message,
                                 std::chrono::milliseconds per_read) {
  const size_t start = got.size();
  while (got.size() - start < n) {
    auto r = Read(per_read);
    if (!r) return base::Fail(r.error());
    if (r->closed) {
      return base::Failf("closed with {} {:?} after {} of {} bytes", r->closed->code,
                         r->closed->reason, got.size() - start, n);
    }
    if (!r->binary) return base::Fail("a text message");
    if (r->data.size() > max_message) return base::Failf("a message of {} bytes", r->data.size());
    got += r->data;
  }
  return {};
}

base::Status WsClient::ReadUntil(std::string_view want, std::string& got,
                                 std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // Searches all of `got`, so text from earlier calls counts and a match may span messages. The
  // deadline is shared: of 5000 ms, after 1200 the next Read gets 3800.
  while (got.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Failf("{:?} did not come; got {:?}", want, got.substr(got.size() > 200 ? got.size() - 200 : 0));
    auto r = Read(left);
    if (!r) return base::Failf("{}; got {:?}", r.error().Text(), got.substr(got.size() > 200 ? got.size() - 200 : 0));
    if (r->closed) return base::Failf("closed with {} {:?} before {:?}", r->closed->code, r->closed->reason, want);
    got += r->data;
  }
  return {};
}

base::Result<WsClose> WsClient::ReadClose(std::chrono::milliseconds within, std::string* got) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1 ms, so that messages already queued, and a close behind them, are still taken
    // after the deadline has passed.
    auto r = Read(std::max(left, std::chrono::milliseconds(1)));
    if (!r) return base::Fail(r.error());
    if (r->closed) return *r->closed;
    if (got != nullptr) *got += r->data;
  }
}

// Takes the same lock as Send, so the close frame can't start in the middle of another thread's
// message.
base::Status WsClient::Close() {
  std::lock_guard l(impl_->write_mu);
  auto ec = impl_->Run([&](auto done) {
    impl_->ws.async_close(websocket::close_code::normal, [done](beast::error_code e) { done(e); });
  });
  if (ec) return base::Failf("websocket close: {}", ec.message());
  return {};
}

// Ends the TCP connection without a close frame, as a lost network would, and returns before that
// has happened.
void WsClient::Drop() {
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    impl_->ws.next_layer().close(ec);
  });
}

}  // namespace tarno::e2e
