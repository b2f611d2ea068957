#include "internal/server/api/client/ws.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "internal/base/url.h"

namespace tarno::server::api::client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Target {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;
  std::string authority;  // as written, for the Host header
  std::string resource;   // path and query, as written
};

base::Result<Target> ParseTarget(std::string_view url) {
  Target t;
  if (url.starts_with("wss://")) {
    t.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return base::Fail("websocket URL must begin with ws:// or wss://");
  }
  const size_t end = std::min(url.find('/'), url.find('?'));
  t.authority = std::string(url.substr(0, end));
  t.resource = end == std::string_view::npos ? "/" : std::string(url.substr(end));
  if (t.resource.front() == '?') t.resource.insert(0, "/");
  if (t.authority.empty() || t.authority.find('@') != std::string::npos) {
    return base::Fail("websocket URL has no usable host");
  }
  const bool bracketed = t.authority.front() == '[';
  const size_t colon = t.authority.rfind(':');
  const bool has_port = colon != std::string::npos && (!bracketed || t.authority[colon - 1] == ']');
  if (has_port) {
    auto hp = base::SplitHostPort(t.authority);
    if (!hp) return base::Fail(hp.error());
    t.host = hp->host;
    t.port = hp->port;
  } else {
    t.host = bracketed ? t.authority.substr(1, t.authority.size() - 2) : t.authority;
    t.port = t.tls ? "443" : "80";
  }
  if (t.host.empty()) return base::Fail("websocket URL has no usable host");
  return t;
}

std::string Describe(const beast::error_code& ec) { return ec.message(); }

// One connection: its own io_context, run by one I/O thread, on which every operation of
// the stream is made; Read, Write and Close hand their operation to it and wait.
template <class WS>
class Conn final : public ByteStream {
 public:
  template <class... Args>
  explicit Conn(Args&&... args) : ws_(ioc_, std::forward<Args>(args)...) {}

  ~Conn() override {
    Close();
    work_.reset();
    // The stream's own timers may still wait (a failed handshake leaves its time-out
    // armed); nothing is in flight any more, so the loop is stopped rather than drained.
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  WS& ws() { return ws_; }
  void Keep(std::shared_ptr<void> p) { keep_ = std::move(p); }
  // The handshake succeeded: from now on Close sends a close frame. Before, there is no
  // WebSocket to close and a close handshake would only wait for its time-out.
  void MarkOpen() { open_ = true; }
  asio::io_context& ioc() { return ioc_; }
  void StartIO() {
    io_ = std::thread([this] { ioc_.run(); });
  }
  // Closes the socket at once, from any thread (opening cancelled).
  void Abort() {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard lock(read_mu_);
    while (pending_.empty()) {
      std::promise<beast::error_code> done;
      asio::post(ioc_, [this, &done] {
        in_.clear();
        ws_.async_read(in_, [&done](beast::error_code ec, size_t) { done.set_value(ec); });
      });
      const beast::error_code ec = done.get_future().get();
      if (ec == websocket::error::closed) return base::Fail("websocket closed by the peer");
      if (ec) return base::Fail(fmt::format("websocket read: {}", Describe(ec)));
      pending_ = beast::buffers_to_string(in_.data());
    }
    const size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }

  base::Status Write(std::string_view data) override {
    std::lock_guard lock(write_mu_);
    std::promise<beast::error_code> done;
    asio::post(ioc_, [this, data, &done] {
      ws_.binary(true);
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [&done](beast::error_code ec, size_t) { done.set_value(ec); });
    });
    const beast::error_code ec = done.get_future().get();
    if (ec) return base::Fail(fmt::format("websocket write: {}", Describe(ec)));
    return {};
  }

  void Close() override {
    if (!io_.joinable() || closed_.exchange(true)) return;
    std::promise<void> done;
    asio::post(ioc_, [this, &done] {
      if (!open_ || !ws_.is_open()) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
        done.set_value();
        return;
      }
      ws_.async_close(websocket::close_code::normal, [this, &done](beast::error_code) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
        done.set_value();
      });
    });
    done.get_future().wait();
  }

 private:
  std::shared_ptr<void> keep_;  // what ws_ borrows (the TLS context); destroyed after it
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(ioc_)};
  WS ws_;
  std::thread io_;
  std::mutex read_mu_;  // one Read at a time
  std::mutex write_mu_;  // one Write at a time
  beast::flat_buffer in_;  // I/O thread, while a Read waits
  std::string pending_;    // payload not yet handed out; under read_mu_
  std::atomic<bool> closed_{false};
  bool open_ = false;  // set before the stream is handed out; read on the I/O thread
};

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Runs the opening of `conn` on its I/O thread: resolve, connect, (TLS,) handshake.
template <class WS>
beast::error_code Open(Conn<WS>& conn, const Target& t, base::Duration timeout) {
  std::promise<beast::error_code> done;
  auto resolver = std::make_shared<tcp::resolver>(conn.ioc());
  WS& ws = conn.ws();
  auto finish = [&done](beast::error_code ec) { done.set_value(ec); };
  asio::post(conn.ioc(), [&, resolver, finish] {
    beast::get_lowest_layer(ws).expires_after(timeout);
    resolver->async_resolve(t.host, t.port, [&, resolver, finish](beast::error_code ec,
                                                                  tcp::resolver::results_type r) {
      if (ec) return finish(ec);
      beast::get_lowest_layer(ws).async_connect(r, [&, finish](beast::error_code ec,
                                                               const tcp::endpoint&) {
        if (ec) return finish(ec);
        auto handshake = [&, finish] {
          beast::get_lowest_layer(ws).expires_never();
          websocket::stream_base::timeout opt{};
          opt.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(timeout);
          opt.idle_timeout = websocket::stream_base::none();
          opt.keep_alive_pings = false;
          ws.set_option(opt);
          ws.async_handshake(t.authority, t.resource, finish);
        };
        if constexpr (std::is_same_v<WS, TlsWS>) {
          ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                          [handshake, finish](beast::error_code ec) {
                                            if (ec) return finish(ec);
                                            handshake();
                                          });
        } else {
          handshake();
        }
      });
    });
  });
  return done.get_future().get();
}

template <class WS>
base::Result<std::unique_ptr<ByteStream>> Dial(std::unique_ptr<Conn<WS>> conn,
                                               const base::Context& ctx, const Target& t,
                                               base::Duration timeout) {
  conn->StartIO();
  beast::error_code ec;
  {
    // Ends the opening when the caller's context ends first.
    auto reg = ctx.OnDone([c = conn.get()] { c->Abort(); });
    ec = Open(*conn, t, timeout);
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (ec) return base::Fail(Describe(ec));
  conn->MarkOpen();
  return std::unique_ptr<ByteStream>(std::move(conn));
}

}  // namespace

base::Result<std::unique_ptr<ByteStream>> DialBeastWebSocket(const base::Context& ctx,
                                                             std::string_view url,
                                                             base::Duration timeout) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto t = ParseTarget(url);
  if (!t) return base::Fail(t.error());
  try {
    if (!t->tls) return Dial(std::make_unique<Conn<PlainWS>>(), ctx, *t, timeout);
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(asio::ssl::verify_peer);
    tls->set_verify_callback(asio::ssl::host_name_verification(t->host));
    auto conn = std::make_unique<Conn<TlsWS>>(*tls);
    // The context must outlive the stream: the connection keeps it.
    conn->Keep(tls);
    if (!SSL_set_tlsext_host_name(conn->ws().next_layer().native_handle(), t->host.c_str())) {
      return base::Fail("websocket: cannot set the TLS server name");
    }
    return Dial(std::move(conn), ctx, *t, timeout);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("websocket: {}", e.what()));
  }
}

}  // namespace tarno::server::api::client
