// The WebSocket client of the libcurl transport, on Boost.Beast (libcurl of this Debian
// release speaks no WebSocket). Package-private.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/server/api/client/client.h"

namespace tarno::server::api::client {

// Opens a WebSocket to `url` ("ws://host[:port]/path?query" or "wss://…", TLS checked
// against the system's roots and the host name). `ctx` and `timeout` bound the opening
// (connection and handshake) and the closing handshake; an open connection has no idle
// limit. Binary messages carry the stream's bytes both ways.
base::Result<std::unique_ptr<ByteStream>> DialBeastWebSocket(const base::Context& ctx,
                                                             std::string_view url,
                                                             base::Duration timeout);

}  // namespace tarno::server::api::client
