// A WebSocket connection handed to a handler by ResponseWriter::AcceptWebSocket.
//
// The connection speaks the protocol's defaults: no subprotocol, no compression, messages
// read whole up to 16 MiB (ReadSome takes messages of any size piece by piece), pings
// answered by the server. Messages written are binary.
//
// Ownership: the handler owns the object and may keep it after it returns; destroying it
// closes the connection at once (without a close handshake when Close was not called).
// Upgraded connections are not waited for by a graceful shutdown; destroying the Server
// closes any that remain.
//
// Thread-safety: one thread may Read while any number of threads Write and Close; Writes
// are sent one after another in the order they were made. Wake may be called from any
// thread at any time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace tarno::server::httpserver {

// The connection has ended: Close was called, the connection failed or the server closed
// it. (A close frame from the peer is reported with its CloseStatus instead; see Read.)
inline const base::Error ErrWebSocketClosed = base::Error::Sentinel("websocket closed");

// Close codes this system uses.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseInternalError = 1011;

struct CloseStatus {
  int code = 0;  // 0 when the peer's close frame carried no code
  std::string reason;
};

// Messages waiting to go out, which the connection's I/O thread takes by itself (see
// WebSocket::Drain): whoever fills it hands a message over without waiting for it to be
// sent. The caller implements it and bounds it.
class MessageQueue {
 public:
  virtual ~MessageQueue() = default;
  // Called on the I/O thread; must not block. The next message, or nullopt when none
  // waits; then `end` says whether one may still come (false) or the queue is closed and
  // empty (true).
  virtual std::optional<std::string> Pop(bool& end) = 0;
};

class WebSocket {
 public:
  enum class MessageType { kText, kBinary };
  struct Message {
    MessageType type = MessageType::kBinary;
    std::string data;
  };

  // A piece of a message, as ReadSome places it in the caller's buffer.
  struct Part {
    MessageType type = MessageType::kBinary;  // the type of the message it belongs to
    size_t size = 0;                          // bytes at the front of the buffer
    bool last = false;                        // it ends its message
  };

  virtual ~WebSocket() = default;

  // Blocks until one whole message arrives. When `ctx` ends first the connection is closed
  // (a half-read message cannot be resumed) and ctx's error is returned. A close frame
  // from the peer gives an error carrying its CloseStatus (err.As<CloseStatus>()), after
  // the close has been answered; any other end gives ErrWebSocketClosed (wrapped).
  // A message over 16 MiB fails the connection.
  // REQUIRES: at most one Read or ReadSome at a time.
  virtual base::Result<Message> Read(const base::Context& ctx) = 0;

  // Reads the next bytes of the current message, or the first of the next one, straight
  // into `buf` as they arrive: at least one byte, except that the end of an empty message
  // is a Part of size 0. Nothing is buffered whole, so messages have no size limit. Errors
  // and cancellation as for Read.
  // REQUIRES: `buf` is not empty; at most one Read or ReadSome at a time; a message begun
  // with ReadSome is read to its end (`last`) with ReadSome.
  virtual base::Result<Part> ReadSome(const base::Context& ctx, std::span<char> buf) = 0;

  // Sends `data` as one binary message and blocks until it has been handed to the kernel.
  // When `ctx` ends first the connection is closed and ctx's error is returned.
  virtual base::Status Write(const base::Context& ctx, std::string_view data) = 0;

  // Sends the messages of `q` as binary messages, one after another, from the I/O thread,
  // until `q` ends (success), a write fails, `ctx` ends, or one message has not gone out
  // `stall` after it was begun (a zero `stall`: no limit); each of the last three closes the
  // connection. One timer per connection watches the stall, not one per message. Whoever
  // puts into `q` calls Wake afterwards (and after closing it): the I/O thread looks at
  // `q` again when it was waiting for a message, and Wake costs nothing while it sends.
  // Blocks until the drain is over. REQUIRES: at most one Drain at a time, and no Write
  // while it runs.
  virtual base::Status Drain(const base::Context& ctx, std::shared_ptr<MessageQueue> q,
                             base::Duration stall) = 0;
  virtual void Wake() = 0;

  // Sends a close frame with `code` and `reason` (at most 123 bytes) after the writes
  // already made, waits up to a few seconds for the peer's close, then closes the
  // connection. Only the first call sends; later ones return at once.
  virtual base::Status Close(int code, std::string_view reason) = 0;
};

}  // namespace tarno::server::httpserver
