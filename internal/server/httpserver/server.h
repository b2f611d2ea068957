// The HTTP/1.1 server: listener, connections, time-outs and the graceful drain.
//
// A few I/O threads own every socket; handlers run on a pool of worker threads that grows
// with the number of requests in progress (streams and WebSockets hold one each) and
// shrinks again when threads stay idle. Nothing blocking ever runs on an I/O thread; a
// route's handler that answers at once, or defers its answer, may run there
// (RouteOptions::runs_inline, ResponseWriter::Defer).
//
// Time-outs: a connection that has not sent a whole request header within
// header_read_timeout of its first byte (or of being accepted) is closed, as is a
// keep-alive connection idle for idle_timeout between requests. Bodies and responses have
// no overall time limit; streams and uploads take as long as they take. A streamed flush
// during which the client takes no byte for stream_stall_timeout closes the connection and
// fails (the handler sees the flush fail and its context end); a slow reader that still
// takes bytes is never cut.
//
// Request bodies are read whole before the handler runs, up to max_body_bytes or the
// route's own limit (inspect_head); a body announced or found larger is answered 413 and
// the connection closed, or, for a route that asks for it, handed to the handler as cut
// short (Request::BodyCutShort), the connection closing after the answer. A route may also
// answer from the head alone, before any of the body is read (inspect_head). Paths are cleaned before routing (path.h): a GET or HEAD for an
// unclean path is redirected (301) to the clean one, other methods are served under the
// clean path as if it had been sent.
//
// Shutdown: stops accepting (new connections are refused), closes idle connections, lets
// requests in progress finish, and ends the request context of every response that
// streams (and of one that starts streaming during the drain) so event streams end too.
// Connections upgraded to WebSockets are neither waited for nor closed by it. When the
// drain's context ends first, Shutdown cancels what remains, closes those connections and
// returns the context's error.
//
// Every response the server writes itself (400, 404, 405, 413, 431, 500, redirects) and
// every handler's response starts with the headers of Options::decorate.
//
// Hostile input: a request that cannot be read is answered 431 (a head, or one of its
// fields, too large), 413 (a body over its limit) or 400 (anything malformed), and the
// connection closed; nothing a client sends ends the process or an I/O thread.
//
// Thread-safety: Listen, Serve, Shutdown, Close and Addr may be called from any thread but
// a handler's (Shutdown would wait for that very handler). Serve is called once.
// Ownership: the server owns its threads and connections; destroying it closes every
// connection (WebSockets included), cancels every request context and waits until all
// handlers have returned and every deferred answer has come.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/response.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/httpserver/security.h"

namespace tarno::server::httpserver {

// Serve's result after Shutdown or Close.
inline const base::Error ErrServerClosed = base::Error::Sentinel("http: Server closed");

struct Options {
  // "host:port", "[v6]:port" or ":port" (every interface); port 0 picks a free one.
  std::string address = ":0";
  std::chrono::milliseconds header_read_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds stream_stall_timeout = std::chrono::seconds(30);
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 8 << 20;
  // 0: one per CPU this process may run on, at most 4.
  int io_threads = 0;
  size_t max_workers = 4096;
  // Headers set on every response before its handler runs, and on the server's own answers.
  // Runs on workers and on I/O threads: must not block.
  Decorator decorate;
  // What the route of one request decides from its head (method, path, headers) before
  // the body is read: its body limit (unset keeps max_body_bytes), whether an over-limit
  // body goes to the handler marked cut short, or an answer given at once. Router::Inspect
  // fits here. Runs on an I/O thread: must not block.
  std::function<HeadDecision(const Request&)> inspect_head;
};

class Server {
 public:
  Server(Options options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. Fails when the address is malformed or cannot be bound.
  base::Status Listen();
  // The bound address, "ip:port"; "" before Listen.
  std::string Addr() const;

  // Listens (when Listen has not been called) and serves until Shutdown or Close; then
  // returns ErrServerClosed. Other errors: the listen failure.
  base::Status Serve();

  // The graceful drain described above, bounded by `ctx`. Returns none when every
  // connection finished in time, else ctx's error.
  base::Status Shutdown(const base::Context& ctx);

  // Closes the listener and every connection at once and cancels all request contexts.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarno::server::httpserver
