// The handler side of one exchange: ResponseWriter and Handler.
//
// A handler runs on a worker thread of the server, so it may block: on the database, on a
// QUIC stream, on a stream of events it writes out. Only a route registered as answering
// at once (RouteOptions::runs_inline) has its handler run on the I/O thread instead; such a
// handler may also return before it has its answer and give it later (Defer), so that a
// request waiting for something (another request's database call) holds no thread.
//
//   void Hello(ResponseWriter& w, const Request& r) {
//     w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
//     w.Write("hello\n");                        // buffered; sent when the handler returns
//   }
//
// A whole response is buffered and sent with a Content-Length when the handler returns.
// Flush() turns the response into a stream: the status and headers go out with the first
// flush, the body in chunks, each flush waiting until its bytes have been handed to the
// kernel. Once a response streams, its request context also ends when the server shuts
// down, so streaming handlers end during the drain.
//
// Thread-safety: a ResponseWriter belongs to its handler's thread (or to whichever thread
// the handler hands it to, with external synchronization); it is valid until the handler
// returns.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/server/httpserver/header.h"
#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/websocket.h"

namespace tarno::server::httpserver {

// The client has gone, or the connection was closed by the server.
inline const base::Error ErrConnectionClosed = base::Error::Sentinel("http: connection closed");
// AcceptWebSocket refused the upgrade and has answered the request itself.
inline const base::Error ErrUpgradeRefused = base::Error::Sentinel("websocket upgrade refused");

class ResponseWriter;

// The answer of a handler that returned before it had one (ResponseWriter::Defer). The
// request stays in progress until Send: the connection waits for it (a read stays posted
// that sees the client leave, which ends the request's context), requests pipelined
// behind it wait their turn, and the server's drain and destructor wait for it as for a
// running handler, so it must come once the request's context ends.
//
// Thread-safety: Send and RunBlocking may be called from any thread. Ownership: shared by
// whoever will answer; dropping the last reference without Send answers 500.
class DeferredResponse {
 public:
  virtual ~DeferredResponse() = default;

  // Runs `write` with the request's ResponseWriter on the connection's I/O thread, then
  // sends the response as a handler's return would. Call once; later calls do nothing.
  // `write` must not block (a Flush only buffers, an upgrade is refused). It does not run
  // when the connection has closed meanwhile.
  virtual void Send(std::function<void(ResponseWriter&)> write) = 0;

  // Runs `work` on one of the server's worker threads, where it may block: the slow part
  // that the answer waits for. Only before Send.
  virtual void RunBlocking(std::function<void()> work) = 0;

  // Runs `task` on one of the server's I/O threads, where it must not block: what comes
  // back from RunBlocking's slow part to answer many deferred requests at once, their
  // Sends made there running their `write`s at once instead of each waking an I/O thread.
  // Only before Send; runs `task` on this thread when the I/O threads have stopped.
  virtual void RunOnIOThread(std::function<void()> task) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers. Changes after the header has been sent have no effect.
  virtual Header& Headers() = 0;

  // Sets the status code, 200 to 999 (informational codes cannot be sent; such a value,
  // or one out of range, makes the response a 500). The first call wins; without one the
  // status is 200.
  virtual void WriteHeader(int status) = 0;

  // Appends `data` to the body. Nothing is sent before Flush or the handler's return. For
  // a HEAD request the bytes only count towards Content-Length. Fails with
  // ErrConnectionClosed once the connection is known to be gone.
  virtual base::Status Write(std::string_view data) = 0;

  // Sends the status, the headers (the first time) and everything written since, and
  // blocks until the bytes have been handed to the kernel. Fails with ErrConnectionClosed
  // when the client has gone.
  virtual base::Status Flush() = 0;

  // Whether Flush sends what was written while the handler goes on (a real connection);
  // false where the response is only collected (an in-process call), so a handler that
  // streams refuses instead of never answering.
  virtual bool CanStream() const = 0;

  // Upgrades this request's connection to a WebSocket. Checks the Origin header first: a
  // request whose Origin names another host than its Host header is refused with 403. On
  // any refusal the answer has been written (error ErrUpgradeRefused, possibly wrapped) and
  // the handler should just return. After success the ResponseWriter must not be used.
  virtual base::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(const Request& r) = 0;

  // Lets a handler run on the I/O thread return without an answer and give it later
  // through the DeferredResponse; the handler must not use this writer afterwards except
  // inside Send's `write`. Null where answers cannot wait: on a worker thread (block
  // instead), in an in-process call, or on a second call. A handler that throws after
  // Defer is answered 500 unless its answer was sent already.
  virtual std::shared_ptr<DeferredResponse> Defer() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The error convention: status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the body `message` followed by a line feed.
void WriteError(ResponseWriter& w, int status, std::string_view message);

}  // namespace tarno::server::httpserver
