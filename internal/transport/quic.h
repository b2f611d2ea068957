// QUIC connections and streams for the agent link, on ngtcp2 with GnuTLS.
//
// Listen binds a UDP socket and hands out handshaken connections through Accept; Dial makes
// one connection from a socket of its own. Every listener and every dialed connection has
// one event-loop thread that owns the socket and all protocol state; the objects below are
// blocking, thread-safe handles that hand work to that thread and wait on condition
// variables, with deadlines and cancellation through base::Context.
//
//   auto ln = Listen("127.0.0.1:0", *ServerTLS(cert, key), SyncQUICConfig());
//   auto conn = (*ln)->Accept(ctx);             // on the server
//   auto conn = Dial(ctx, addr, ClientTLS(pin), SyncQUICConfig());   // on the agent
//   auto s = (*conn)->OpenStream(ctx);          // or AcceptStream(ctx)
//   (*s)->Write("...");  (*s)->Read(buf);  (*s)->CloseWrite();
//   (*conn)->Close(0, "session ended");
//
// Errors: a closed connection fails every pending and later call with the same error. When
// the connection was closed with an application code, that error carries an
// ApplicationError payload (err.As<ApplicationError>()), whichever end closed it. A stream
// that the peer reset, or whose reading either end cancelled, fails reads (and writes, for
// a peer's STOP_SENDING) with a StreamError payload. Deadlines fail with ErrTimeout, which
// Is() base::ErrDeadlineExceeded; a cancelled Context fails with its own error.
//
// Lifetime: handles are shared_ptrs. A Stream keeps its Connection alive, a Connection its
// event loop. Dropping a Stream ends its sending side cleanly (FIN after the buffered bytes)
// and stops the peer's (STOP_SENDING, code 0) unless that already happened; dropping the
// last handle of a connection that is still open closes it with code 0. Dropping never
// waits: when the last handle of a listener or dialed connection goes, its loop lets the
// closing periods run out (at most a second) in the background and then ends.
//
// Thread-safety: every method of every class is safe for concurrent use, but one stream
// should have one reader and one writer at a time (a second one interleaves bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/io.h"
#include "internal/transport/tls.h"

namespace tarno::transport {

namespace detail {
class Endpoint;
class ConnCore;
struct StreamCore;
}  // namespace detail

// A stream read or write deadline passed.
inline const base::Error ErrTimeout = base::ErrDeadlineExceeded.Rephrased("i/o timeout");
// Accept on a closed listener.
inline const base::Error ErrListenerClosed = base::Error::Sentinel("quic listener closed");
// Neither end sent anything for the idle time-out.
inline const base::Error ErrIdleTimeout =
    base::Error::Sentinel("quic idle timeout: no recent network activity");
// The handshake did not finish within the handshake time-out.
inline const base::Error ErrHandshakeTimeout = base::Error::Sentinel("quic handshake timeout");
// The peer no longer knows the connection (it answered with a stateless reset).
inline const base::Error ErrStatelessReset =
    base::Error::Sentinel("quic connection reset by peer (stateless reset)");
// Write after CloseWrite or CancelWrite.
inline const base::Error ErrWriteClosed = base::Error::Sentinel("write on closed stream");

// Payload of the error of a connection closed with an application close code.
struct ApplicationError {
  uint64_t code = 0;
  std::string reason;
  bool remote = false;  // the peer closed it
};

// Payload of a stream error: a reset (RESET_STREAM) or cancelled reading (STOP_SENDING).
// ngtcp2 does not report the code of a peer's STOP_SENDING until the stream is over, so a
// write refused by one may carry code 0.
struct StreamError {
  int64_t stream_id = 0;
  uint64_t code = 0;
  bool remote = false;  // the peer did it
};

// How a connection ended.
struct CloseInfo {
  enum class Kind {
    kApplication,  // an application close code (`code`, `reason`)
    kTransport,    // a QUIC transport error code (`code`, `reason`), TLS failures included
    kIdleTimeout,
    kHandshakeTimeout,
    kStatelessReset,
  };
  Kind kind = Kind::kApplication;
  bool remote = false;  // the peer closed it (for kApplication and kTransport)
  uint64_t code = 0;
  std::string reason;
  base::Error error{""};  // what calls on the connection return
};

class Connection;

// A bidirectional stream. Reads and writes block; each obeys its deadline (SetReadDeadline,
// SetWriteDeadline) and, in the variants that take one, a Context.
class Stream final : public Reader, public BlockReader, public Writer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int64_t ID() const;

  // Reads at least one byte. ErrEOF (unwrapped) once the peer closed its sending side and
  // every byte has been read; a StreamError after a reset or CancelRead.
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf);
  // Read without the copy: the received bytes in the stream's own buffer block, at most
  // `max` of them. Holding them holds only that block (the stream goes on without it).
  // Meant for a caller that needs all `max` bytes: one that has to wait is woken once a
  // large piece of them is in (up to 512 KiB, and a quarter of the smaller window), or the
  // stream ends, rather than for every batch of packets.
  base::Result<HeldBytes> ReadHeld(size_t max) override;

  // Returns once every byte is buffered for sending; blocks while the send buffer is full
  // (until half of it has gone out, so that the writer comes back with a batch), which is
  // how a slow reader at the other end slows the writer. The data is kept until the peer
  // acknowledges it.
  base::Status Write(std::string_view data) override;
  base::Status Write(const base::Context& ctx, std::string_view data);

  // Deadlines for later and for currently blocked calls; nullopt clears one. A deadline in
  // the past fails calls at once with ErrTimeout.
  void SetReadDeadline(std::optional<TimePoint> t);
  void SetWriteDeadline(std::optional<TimePoint> t);
  void SetDeadline(std::optional<TimePoint> t);

  // Ends the sending side cleanly (FIN) after the buffered bytes. Later writes fail with
  // ErrWriteClosed. Idempotent.
  base::Status CloseWrite();
  // Abandons the sending side (RESET_STREAM with `code`); unsent bytes are dropped.
  void CancelWrite(uint64_t code);
  // Stops reading (STOP_SENDING with `code`): buffered bytes are dropped and reads fail.
  void CancelRead(uint64_t code);

  // The connection this stream belongs to.
  Connection& connection() const { return *conn_; }

 private:
  friend class Connection;
  Stream(std::shared_ptr<Connection> conn, std::shared_ptr<detail::StreamCore> core);
  base::Result<size_t> ReadImpl(const base::Context* ctx, std::span<char> buf);
  // Waits for received bytes (or the stream's end, an error, the deadline, `ctx`) and
  // passes them on with `take(queue)`, which returns what it took and how many bytes.
  // A reader that sleeps is woken once `want` bytes wait (fewer when the stream ends, or
  // the peer could not send that many more).
  template <typename T, typename Take>
  base::Result<T> ReadWith(const base::Context* ctx, uint64_t want, Take take);
  base::Status WriteImpl(const base::Context* ctx, std::string_view data);
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<detail::StreamCore> core_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a bidirectional stream, waiting while the peer's stream limit allows none.
  base::Result<std::shared_ptr<Stream>> OpenStream(const base::Context& ctx);
  // The next stream the peer opened, in stream-id order.
  base::Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx);

  // Closes with an application code and reason. The first close wins (a later Close, or a
  // close by the peer that arrives later, changes nothing). Returns at once; the
  // CONNECTION_CLOSE is sent, and repeated through the closing period, by the event loop.
  void Close(uint64_t code, std::string_view reason);

  // Ends, with the connection's close error, once the connection closes for any reason
  // (just after its calls start failing). Callbacks registered on it run on a thread of the
  // transport, never on the event loop.
  const base::Context& Context() const;
  // How the connection ended; nullopt while it is open.
  std::optional<CloseInfo> GetCloseInfo() const;

  std::string RemoteAddr() const;
  std::string LocalAddr() const;

 private:
  friend class Listener;
  friend base::Result<std::shared_ptr<Connection>> Dial(const base::Context&, std::string_view,
                                                        const ClientTLSConfig&,
                                                        const QUICConfig&);
  friend class Stream;
  Connection(std::shared_ptr<detail::Endpoint> ep, std::shared_ptr<detail::ConnCore> core);
  std::shared_ptr<detail::Endpoint> ep_;
  std::shared_ptr<detail::ConnCore> core_;
};

class Listener {
 public:
  // Closes the listener. Destroy it only once no Accept runs on it any more (Close ends
  // them).
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next handshaken connection. ErrListenerClosed once closed.
  base::Result<std::shared_ptr<Connection>> Accept(const base::Context& ctx);
  // Stops accepting: pending and later Accepts fail, connections not yet accepted are closed
  // and new handshakes are refused. Accepted connections go on.
  void Close();
  // The bound address, "ip:port".
  std::string Addr() const;

 private:
  friend base::Result<std::unique_ptr<Listener>> Listen(std::string_view, const ServerTLSConfig&,
                                                        const QUICConfig&);
  explicit Listener(std::shared_ptr<detail::Endpoint> ep);
  std::shared_ptr<detail::Endpoint> ep_;
};

// Binds a UDP socket on `addr` ("host:port"; port 0 picks one) and accepts QUIC connections.
// An empty host (":port") listens on every interface, IPv6 and IPv4 alike. Errors name the
// address and carry no prefix of their own ("bind 127.0.0.1:4433: Address already in use").
//
// Admission: a listener bounds what unknown peers can make it hold. Handshakes in progress
// are capped (QUICConfig::max_handshakes; the oldest gives way to a new one), and once
// QUICConfig::retry_threshold of them are open, new clients are first sent a Retry, so that
// only peers that receive at their source address get any state. Packets for connections
// the listener does not know are answered with stateless resets, several thousand a second
// at most, each smaller than its trigger.
base::Result<std::unique_ptr<Listener>> Listen(std::string_view addr, const ServerTLSConfig& tls,
                                               const QUICConfig& config);

// Connects to `addr` ("host:port") and completes the handshake, including the certificate
// check of `tls`. A refused certificate fails with the check's own text inside the error.
base::Result<std::shared_ptr<Connection>> Dial(const base::Context& ctx, std::string_view addr,
                                               const ClientTLSConfig& tls,
                                               const QUICConfig& config);

}  // namespace tarno::transport
