// Join blobs: the one line of text that carries everything a new host needs to enroll.
//
// A blob is "tarno_join_" followed by unpadded base64url of a compact JSON object
// {"v":1,"h":<HTTP base URL>,"q":<QUIC host:port>,"t":<enrollment token>,"f":<certificate
// fingerprint>}. The server mints blobs with Encode; the agent reads them with Decode.
// Both apply the same field checks, so every blob the server hands out is one the agent
// accepts. Error texts never include the token.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::joinblob {

inline constexpr std::string_view kPrefix = "tarno_join_";
inline constexpr int kVersion = 1;

// The placeholder token of the start-up probe; it always passes the field checks.
inline constexpr std::string_view kProbeToken = "startup-probe";

// The four values a blob carries.
struct Fields {
  std::string http_url;   // "h": the server's HTTP base URL; "/api/v1/enroll" is appended to it
  std::string quic_addr;  // "q": host:port the agent dials over QUIC
  std::string token;      // "t": the one-time enrollment token
  std::string cert_fp;    // "f": SHA-256 of the server certificate, 64 lowercase hex

  bool operator==(const Fields&) const = default;
};

// Checks the four values and returns the blob text. Errors, the first failing check in
// this order:
//   "http url <quoted> must be an absolute http(s) URL with no path (no trailing slash)"
//   "quic addr <quoted> must be host:port"
//   "enrollment token is empty"
//   "cert fingerprint must be 64 lowercase hex chars"
base::Result<std::string> Encode(std::string_view http_url, std::string_view quic_addr,
                                 std::string_view token, std::string_view cert_fp);

// Reads a blob as an operator pasted it: surrounding white space is ignored, and so are line
// breaks inside the base64 text. Errors:
//   "not a join blob: missing \"tarno_join_\" prefix"
//   "join blob is not valid base64url: <cause>"
//   "join blob JSON malformed: <cause>"
//   "unsupported join blob version <n> (want 1)"
//   or one of Encode's field errors unchanged.
base::Result<Fields> Decode(std::string_view blob);

// Start-up check that the server's advertised addresses fit into a blob: Encode with the
// probe token and the server's own fingerprint, the blob thrown away. Error:
// "advertise_http/advertise_quic invalid: <cause>" around Encode's error.
base::Status CheckAdvertised(std::string_view advertise_http, std::string_view advertise_quic,
                             std::string_view cert_fp);

}  // namespace tarno::joinblob
