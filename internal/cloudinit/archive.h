// MIME multipart archives of cloud-init user data: typed parts, a fresh archive of parts,
// and an archive extended by one more part.
//
// Thread-safety: pure functions apart from the random source, which must be safe to call
// from the calling thread (random::Hex is safe from any thread).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cloudinit/format.h"
#include "internal/cloudinit/mime/header.h"
#include "internal/random/random.h"

namespace tarno::cloudinit {

// n random bytes as 2n lowercase hex characters: random::Hex, or a test's own source.
using RandomHex = std::function<std::string(size_t)>;

// An archive read for extending may hold at most this many parts; user data is outside
// input, and nothing legitimate comes near it.
inline constexpr size_t kMaxParts = 1000;

// One MIME part to be written.
struct part {
  mime::Header header;  // canonical name → values; may be empty
  std::string body;     // written byte for byte, without transfer encoding
};

// A part with Content-Type `content_type` + `; charset="utf-8"`, Mime-Version 1.0, and
// `body`.
part typedPart(std::string_view content_type, std::string body);

// A multipart/mixed archive of `parts` in order under a boundary of 60 hex characters
// made from 30 bytes of `random_hex`, new for every archive:
//
//   Content-Type: multipart/mixed; boundary="<b>"\n
//   MIME-Version: 1.0\n
//   \n
//   --<b>\r\n <header lines>\r\n \r\n <body>  (a CRLF before "--<b>" from the 2nd part on)
//   \r\n--<b>--\r\n
//
// A part without Content-Type is written as text/plain, one without Mime-Version with
// 1.0. Writing goes to memory and cannot fail.
std::string wrapMultipart(std::span<const part> parts,
                          const RandomHex& random_hex = random::Hex);

// A new archive holding every part of the multipart archive `user_data`, then `last`.
// Each part keeps its body and all its header fields; a quoted-printable part is carried
// decoded, without its Content-Transfer-Encoding field, while a part left encoded
// (base64) keeps that field so that readers can still decode it. Nested multiparts stay
// opaque parts. The outer headers, preamble and epilogue are not carried over; the result
// is always multipart/mixed. Errors: "parse multipart headers: <cause>",
// "not a multipart archive: <cause>", "multipart archive missing boundary",
// "read multipart part: <cause>", "read multipart part body: <cause>",
// "multipart archive has more than 1000 parts", "multipart archive has no parts".
base::Result<std::string> appendToMultipart(std::string_view user_data, const part& last,
                                            const RandomHex& random_hex = random::Hex);

// `user_data`, of the kind `f` that detectFormat gave for it, with `last` after it:
// cloud-config, shell-script, boothook, include and part-handler user data becomes the
// first part of a new archive under its own MIME type; a multipart archive is extended.
// Other kinds: "<kind> payloads cannot be given a MIME part header".
base::Result<std::string> appendPart(std::string_view user_data, format f, const part& last,
                                     const RandomHex& random_hex = random::Hex);

}  // namespace tarno::cloudinit
