// One WebSocket connection on Boost.Beast over a stream type of the caller's choosing, and
// its opening; ws_plain.cc and ws_tls.cc each instantiate it for one kind of stream.
// Package-private: include it only from those two files.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "internal/server/api/client/ws_dial.h"

namespace tarno::server::api::client::wsdial {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline std::string Describe(const beast::error_code& ec) { return ec.message(); }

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

// Runs the opening of `conn` on its I/O thread: resolve, connect, `secure`, handshake.
// `secure(ws, next, finish)` readies the layers under the WebSocket (the TLS handshake, or
// nothing), then calls `next()`, or `finish(ec)` on failure.
template <class WS, class Secure>
beast::error_code Open(Conn<WS>& conn, const Target& t, base::Duration timeout,
                       Secure secure) {
  std::promise<beast::error_code> done;
  auto resolver = std::make_shared<tcp::resolver>(conn.ioc());
  WS& ws = conn.ws();
  auto finish = [&done](beast::error_code ec) { done.set_value(ec); };
  // Everything taken by reference lives until `done` is set: this call waits for it.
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
        secure(ws, handshake, finish);
      });
    });
  });
  return done.get_future().get();
}

// Starts `conn`'s I/O thread and opens it (see Open), ended early by `ctx`.
template <class WS, class Secure>
base::Result<std::unique_ptr<ByteStream>> Dial(std::unique_ptr<Conn<WS>> conn,
                                               const base::Context& ctx, const Target& t,
                                               base::Duration timeout, Secure secure) {
  conn->StartIO();
  beast::error_code ec;
  {
    // Ends the opening when the caller's context ends first.
    auto reg = ctx.OnDone([c = conn.get()] { c->Abort(); });
    ec = Open(*conn, t, timeout, secure);
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (ec) return base::Fail(Describe(ec));
  conn->MarkOpen();
  return std::unique_ptr<ByteStream>(std::move(conn));
}

}  // namespace tarno::server::api::client::wsdial
