/*
 * Opens an unencrypted WebSocket by running the shared dialer over a bare TCP stream, with a
 * securing step that goes straight on to the WebSocket handshake.
 */
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/server/api/client/ws_conn.h"

namespace tarno::server::api::client::wsdial {

base::Result<std::unique_ptr<ByteStream>> DialPlain(const base::Context& ctx, const Target& t,
                                                    base::Duration timeout) {
  using PlainWS = websocket::stream<beast::tcp_stream>;
  try {
    // Nothing lies between TCP and the WebSocket.
    auto secure = [](PlainWS&, auto next, auto) { next(); };
    return Dial(std::make_unique<Conn<PlainWS>>(), ctx, t, timeout, secure);
  } catch (const std::exception& e) {
    // Building the connection or starting its I/O thread can throw; the caller gets a failed
    // Result instead.
    return base::Fail(fmt::format("websocket: {}", e.what()));
  }
}

}  // namespace tarno::server::api::client::wsdial
