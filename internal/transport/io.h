// Byte-stream interfaces of the link: what framing reads from and writes to, and what a
// QUIC stream offers. Declared here, where the framing uses them.
#pragma once

#include <cstddef>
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

// Reads exactly buf.size() bytes. ErrEOF when the stream ends before the first byte,
// ErrUnexpectedEOF when it ends after some.
base::Status ReadFull(Reader& r, std::span<char> buf);

}  // namespace tarno::transport
