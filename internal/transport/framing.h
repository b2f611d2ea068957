// Framing of the server–agent link and the link's named constants.
//
// A stream that carries messages is a plain sequence of frames, nothing between them and
// nothing after the last: a 4-byte big-endian body length N, then N bytes holding one
// encoded envelope (pb::AgentMessage or pb::ServerMessage). Readers refuse bodies larger
// than the limit they pass; writers do not check it.
//
// Thread-safety: WriteMsg issues two writes per frame, so one stream must have one writer
// at a time. ReadMsg keeps no state between calls; each call reads one whole frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/transport/io.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace tarno::transport {

// The largest frame body a reader accepts; every reader in both programs passes this.
inline constexpr uint32_t DefaultMaxFrame = 4194304;  // 4 MiB
// ReadMsg's first body buffer (for readers that are not BlockReaders); it then grows with
// the bytes in hand, never past the announced length, and is reused piece after piece.
inline constexpr size_t kFrameInitialBuffer = 16 * 1024;

// Application close codes of a link connection. Code 0 is an ordinary end.
// The handshake or the credential was refused; the same credential fails the same way.
inline constexpr uint64_t CodeAuthRejected = 1;
// A newer connection of the same host replaced this one.
inline constexpr uint64_t CodeSuperseded = 2;

// QUIC tuning on both ends.
inline constexpr std::chrono::seconds SyncKeepAlivePeriod{10};
inline constexpr std::chrono::seconds SyncMaxIdleTimeout{60};

// The one application protocol (TLS ALPN) both ends offer and require.
inline constexpr std::string_view ALPN = "tarno-sync/1";

// Encodes `msg` and writes one frame: the 4-byte header in one Write, the body in a second.
// Fails with "marshal: <cause>" and writes nothing when the message cannot be encoded,
// notably when a string field holds invalid UTF-8 (the error Is() ErrInvalidUTF8 of utf8.h
// and names the field). Otherwise returns the first write error exactly as the writer returned it;
// after a failed body write the header has already gone out.
base::Status WriteMsg(Writer& w, const google::protobuf::MessageLite& msg);

// Reads one frame into `msg`.
//   - The stream ends before the first header byte, or after a complete header before the
//     first body byte: ErrEOF itself, unwrapped (an orderly end between frames).
//   - It ends inside the header or inside the body: ErrUnexpectedEOF.
//   - A header announcing more than `maxFrame` bytes: "frame too large: N > maxFrame", and
//     nothing of the body is read.
//   - Any other read error is returned as the reader returned it.
// `msg` is cleared before decoding, so on success it holds exactly what the frame said; it
// is left untouched when the read fails before decoding, and empty when decoding fails.
base::Status ReadMsg(Reader& r, google::protobuf::MessageLite& msg, uint32_t maxFrame);

}  // namespace tarno::transport
