// The two halves of the WebSocket dialer (ws.h), one per kind of stream, so that each is
// compiled on its own: Beast's plain and TLS WebSocket streams are each a heavy unit, and
// ws.cc, which parses the URL and picks the half, needs neither. Package-private.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/server/api/client/client.h"

namespace tarno::server::api::client::wsdial {

// A parsed "ws://" or "wss://" URL.
struct Target {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;
  std::string authority;  // as written, for the Host header
  std::string resource;   // path and query, as written
};

// Open a connection to `t` (its `tls` picks the half); see DialBeastWebSocket.
base::Result<std::unique_ptr<ByteStream>> DialPlain(const base::Context& ctx, const Target& t,
                                                    base::Duration timeout);
base::Result<std::unique_ptr<ByteStream>> DialTls(const base::Context& ctx, const Target& t,
                                                  base::Duration timeout);

}  // namespace tarno::server::api::client::wsdial
