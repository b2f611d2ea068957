/*
 * Opens a WebSocket over TLS: a client context that checks the server's certificate and host name
 * is tied to a new connection, and the shared dialer then runs the TLS handshake between the TCP
 * connect and the WebSocket handshake.
 */
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/server/api/client/ws_conn.h"

namespace tarno::server::api::client::wsdial {

base::Result<std::unique_ptr<ByteStream>> DialTls(const base::Context& ctx, const Target& t,
                                                  base::Duration timeout) {
  using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  try {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    // The verification settings go in before the stream is built, because an OpenSSL session takes
    // them over from its context when it is created.
    tls->set_verify_mode(asio::ssl::verify_peer);
    tls->set_verify_callback(asio::ssl::host_name_verification(t.host));
    auto conn = std::make_unique<Conn<TlsWS>>(*tls);
    // The context must outlive the stream: the connection keeps it.
    conn->Keep(tls);
    // The name travels in the first handshake message, so it must be set before Dial starts.
    if (!SSL_set_tlsext_host_name(conn->ws().next_layer().native_handle(), t.host.c_str())) {
      return base::Fail("websocket: cannot set the TLS server name");
    }
    // The TLS handshake comes between TCP and the WebSocket's.
    auto secure = [](TlsWS& ws, auto next, auto finish) {
      ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                      [next, finish](beast::error_code ec) {
                                        // Exactly one of finish and next may run, since the
                                        // promise behind finish can be set only once.
                                        if (ec) return finish(ec);
                                        next();
                                      });
    };
    return Dial(std::move(conn), ctx, t, timeout, secure);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("websocket: {}", e.what()));
  }
}

}  // namespace tarno::server::api::client::wsdial
