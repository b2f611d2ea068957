// Byte-stream interfaces of the link: what framing reads from and writes to, and what a
// QUIC stream offers. Declared here, where the framing uses them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::transport {

// The peer ended its sending side cleanly: no more bytes will come. Returned unwrapped.
inline const base::Error ErrEOF = base::Error::Sentinel("EOF");
// The stream ended in the middle of something that had to be read whole.
inline const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one and at most buf.size() bytes, blocking until some arrive. Returns
  // ErrEOF (unwrapped) after a clean end of the peer's data; any other failure as an error.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails; blocks while the peer grants no credit.
  virtual base::Status Write(std::string_view data) = 0;
};

// Bytes a reader hands over in a buffer of its own; `owner` keeps them alive (and, once
// dropped, lets the reader have the buffer back).
struct HeldBytes {
  std::span<const char> bytes;
  std::shared_ptr<const void> owner;
};

// A Reader that keeps what arrived in buffers of its own can hand those over instead of
// copying them out: ReadMsg decodes a frame's body from them in place.
class BlockReader {
 public:
  virtual ~BlockReader() = default;
  // Like Read, but returns at least one and at most `max` bytes (max > 0) as they lie in
  // the reader's buffer. The same errors as Read.
  virtual base::Result<HeldBytes> ReadHeld(size_t max) = 0;
};

// Reads exactly buf.size() bytes. ErrEOF when the stream ends before the first byte,
// ErrUnexpectedEOF when it ends after some.
base::Status ReadFull(Reader& r, std::span<char> buf);

}  // namespace tarno::transport
