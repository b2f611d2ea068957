// MIME multipart archives: a reader for the body of a multipart message and a writer that
// lays parts out under a given boundary.
//
// The reader works on text already in memory and takes each line once, so its cost is
// linear in the text whatever the boundary or the input. It accepts line ends "\n" and
// "\r\n", even mixed; skips the preamble before the first boundary line and the epilogue
// after the closing one; and reads each part's header block and body. The line end before
// a boundary line belongs to the boundary, not to the body. A nested multipart part is
// just a part whose body is another archive: the reader never looks inside it.
//
// Thread-safety: a MultipartReader is used by one thread at a time; the writer too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cloudinit/mime/header.h"

namespace tarno::cloudinit::mime {

class MultipartReader {
 public:
  // Reads `body`, the body of a multipart message, whose boundary parameter is `boundary`.
  // `body` must outlive the reader.
  MultipartReader(std::string_view body, std::string_view boundary);

  // Moves to the next part, skipping any unread body of the current one, and returns its
  // header; nullopt at the closing boundary line. A part whose Content-Transfer-Encoding
  // is quoted-printable (in any case) has that field removed: ReadBody decodes its body.
  // Errors: an empty boundary; a text without any boundary line; a part's header block
  // that is malformed or not ended by an empty line ("part N: ..."). Skipping an unread
  // body fails as ReadBody does.
  base::Result<std::optional<Header>> NextPart();

  // The current part's body; quoted-printable decoded when its header said so, every
  // other body (base64 included) byte for byte. Errors: the text ends before a boundary
  // line closes the body; no part is open (NextPart did not return one, or its body was
  // read already).
  base::Result<std::string> ReadBody();

  size_t parts_read() const { return parts_read_; }

 private:
  enum class State { kPreamble, kInPart, kAtBoundary, kDone };

  // Finds the boundary line that ends the current body: the body is
  // [body_start_, *end) and the boundary line begins at *next.
  base::Status ScanBody(size_t* end, size_t* next) const;
  bool IsDelimiter(std::string_view line) const;
  bool IsClose(std::string_view line) const;

  std::string_view text_;
  std::string dash_boundary_;  // "--" + boundary
  State state_ = State::kPreamble;
  size_t pos_ = 0;
  size_t body_start_ = 0;
  bool quoted_printable_ = false;
  size_t parts_read_ = 0;
};

// Writes parts in the layout mail programs expect: for each part "--boundary" (after a
// CRLF from the second part on), its header lines "Name: value" in byte order of the
// names and in order within a name, an empty line and the body byte for byte; then
// CRLF "--boundary--" CRLF. Every line the writer makes ends in CRLF. Writing goes to
// memory and cannot fail.
class MultipartWriter {
 public:
  explicit MultipartWriter(std::string boundary);

  // REQUIRES: no header name or value holds a carriage return or a line feed (nothing
  // that ReadHeaderBlock returns does).
  void AddPart(const Header& header, std::string_view body);

  // The archive body, closing boundary included. The writer is spent afterwards.
  std::string Finish();

 private:
  std::string boundary_;
  std::string out_;
  bool first_ = true;
};

}  // namespace tarno::cloudinit::mime
