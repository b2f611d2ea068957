// A VM's serial console over a WebSocket: the tunnel to the VM's host agent is opened
// through a ConsoleDialer, then bytes are relayed both ways, uninterpreted, until either
// side ends. The route handler checks the ticket and the VM and accepts the WebSocket;
// ServeConsole does everything after the handshake.
//
// Thread-safety: ServeConsole runs on the request's worker thread and starts two tasks of
// its own (browser → console, and the console's reader), which it joins before returning;
// the output goes out from the WebSocket's I/O thread (WebSocket::Drain) while the worker
// waits for the session's end. A ConsoleDialer is called from any request thread at once.
// Ownership: ServeConsole owns the console stream it opens and closes it on every way out;
// the caller owns the WebSocket.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/server/httpserver/websocket.h"

namespace tarno::server::syncsvc {
class Service;
}

namespace tarno::server::api {

// The time allowed to open a console stream; it bounds only the opening.
inline constexpr base::Duration kConsoleOpenTimeout = std::chrono::seconds(10);
// The largest piece of console output read at once; each goes out as one message.
inline constexpr size_t kConsoleChunk = 32 * 1024;
// A message to the browser that has not gone out after this long ends the session: a
// browser that reads nothing must not hold a tunnel (and the guest's pump) forever. One
// timer per WebSocket watches it (WebSocket::Drain).
inline constexpr base::Duration kConsoleWriteStall = std::chrono::seconds(30);
// Console output the browser may have left untaken before the session ends. The server
// reads the agent's stream on at all times: a tunnel it left unread would hold the agent
// link's shared flow-control window, and one stalled browser would stall every console,
// tunnel and report of that host until its write stall ended it.
inline constexpr size_t kConsoleBrowserLag = 1 << 20;
// How long browser input waiting for its echo to go out gives the guest to answer before
// taking it for one that does not echo.
inline constexpr base::Duration kConsoleEchoWait = std::chrono::milliseconds(100);
// The longest close reason sent, in bytes (the protocol allows 123).
inline constexpr size_t kMaxCloseReason = 120;

// One console tunnel, raw bytes both ways. One thread reads while another writes; Close
// may come from either.
class ConsoleConn {
 public:
  virtual ~ConsoleConn() = default;
  // At least one byte; an error once the agent's side has ended (transport::ErrEOF) or the
  // tunnel broke or was closed, which is how a waiting reader is ended.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // All of `data`, blocking while the agent takes nothing.
  virtual base::Status Write(std::string_view data) = 0;
  // Ends both directions for the agent. Idempotent.
  virtual void Close() = 0;
};

// Opens console tunnels; the server's start-up sets the sync service (SyncConsoleDialer).
class ConsoleDialer {
 public:
  virtual ~ConsoleDialer() = default;
  // A tunnel to the console of VM `vm_id` through the live session of host `host_id`.
  // `ctx` bounds the opening only.
  virtual base::Result<std::unique_ptr<ConsoleConn>> OpenConsole(const base::Context& ctx,
                                                                 std::string_view host_id,
                                                                 std::string_view vm_id) = 0;
};

// The sync service's OpenConsole as a ConsoleDialer. Borrows `svc`: the server stops
// serving the API before it destroys the service. Its errors are the service's unchanged
// ("agent not connected", "console refused: …").
std::shared_ptr<ConsoleDialer> SyncConsoleDialer(syncsvc::Service& svc);

// The close reason for a console that could not be opened: "console unavailable: " and
// `error`, cut to its first kMaxCloseReason bytes, with every ill-formed UTF-8 sequence
// then removed (a character split by the cut disappears whole). Browsers fail a
// connection whose close reason is not UTF-8, so a short reason is cleaned too.
std::string ConsoleCloseReason(std::string_view error);

// Seams for tests; zero means the constant above.
struct ConsoleOptions {
  base::Duration write_stall{0};  // kConsoleWriteStall
  size_t browser_lag = 0;         // kConsoleBrowserLag
};

// Serves an accepted console WebSocket: opens the console (kConsoleOpenTimeout; failure:
// close 1011 with ConsoleCloseReason, nothing logged), then relays until either side ends
// and closes with 1000. A browser that falls kConsoleBrowserLag behind the console is let
// go: the tunnel is closed at once, what it had not taken is dropped, and the close
// follows its last write (which the write stall bounds). Browser input is paced on the
// output it has not taken yet, so that the echo of a paste cannot put it that far behind. Browser messages must be binary (a text message closes with 1003);
// a browser close with 1000 or 1001, like any other end, ends the session. `ctx` is the
// request's.
void ServeConsole(const base::Context& ctx, httpserver::WebSocket& ws, ConsoleDialer& dialer,
                  std::string_view host_id, std::string_view vm_id, base::Logger& log,
                  ConsoleOptions options = {});

}  // namespace tarno::server::api
