/*
 * Reads and writes multipart archives held in memory. The reader is a small state machine:
 * NextPart finds a boundary line, parses the header block after it and opens the part, and
 * ReadBody or the next NextPart call closes it again. Both closing paths use ScanBody, which only
 * finds the body's end, and then move pos_ to the boundary line themselves. The writer appends to
 * one string, which Finish completes and gives away.
 */
#include "internal/cloudinit/mime/multipart.h"

#include <fmt/format.h>

#include "internal/base/ascii.h"
#include "internal/cloudinit/mime/quotedprintable.h"
#include "internal/cloudinit/mime/text.h"

namespace tarno::cloudinit::mime {
namespace {

constexpr std::string_view kTransferEncoding = "Content-Transfer-Encoding";

bool AllBlanks(std::string_view s) { return TrimBlanks(s).empty(); }


}  // namespace

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : text_(body), dash_boundary_(fmt::format("--{}", boundary)) {}

// "--boundary" followed only by blanks (transport padding).
bool MultipartReader::IsDelimiter(std::string_view line) const {
  return line.starts_with(dash_boundary_) && AllBlanks(line.substr(dash_boundary_.size()));
}

// "--boundary--" followed only by blanks.
bool MultipartReader::IsClose(std::string_view line) const {
  if (!line.starts_with(dash_boundary_)) return false;
  const std::string_view rest = line.substr(dash_boundary_.size());
  return rest.starts_with("--") && AllBlanks(rest.substr(2));
}

base::Result<std::optional<Header>> MultipartReader::NextPart() {
  // The stored text always has the two hyphens, so size 2 means an empty boundary. The check sits
  // here because the constructor has no way to return an error.
  if (dash_boundary_.size() == 2) return base::Fail("multipart boundary is empty");
  switch (state_) {
    case State::kDone:
      return std::nullopt;
    case State::kInPart: {
      size_t end = 0, next = 0;
      // The body was not read, so it is skipped. If the scan fails, state_ and pos_ are unchanged
      // and a further call gives the same error.
      if (auto st = ScanBody(&end, &next); !st) return base::Fail(st.error());
      pos_ = next;
      state_ = State::kAtBoundary;
      break;
    }
    case State::kPreamble:
      // Everything before the first boundary line is preamble.
      for (;;) {
        // LineAt needs pos_ < size, so this test must come first; it also covers an empty text.
        if (pos_ == text_.size()) return base::Fail("no boundary line in the multipart body");
        const Line line = LineAt(text_, pos_);
        if (IsDelimiter(line.content) || IsClose(line.content)) break;
        pos_ = line.next;
      }
      state_ = State::kAtBoundary;
      break;
    case State::kAtBoundary:
      break;
  }

  // pos_ is at a boundary line: ScanBody and the preamble loop stop only there.
  const Line line = LineAt(text_, pos_);
  if (IsClose(line.content)) {
    state_ = State::kDone;
    return std::nullopt;
  }
  pos_ = line.next;
  // Counted before the header is parsed, so an error there names the right part, starting from 1.
  ++parts_read_;
  auto block = ReadHeaderBlock(text_.substr(pos_), BlockEnd::kEmptyLine);
  if (!block) return base::Fail(base::Error::Wrap(fmt::format("part {}", parts_read_), block.error()));
  // body_offset counts from pos_, not from the start of text_.
  body_start_ = pos_ + block->body_offset;
  state_ = State::kInPart;

  Header header = std::move(block->header);
  auto te = header.find(std::string(kTransferEncoding));
  quoted_printable_ = te != header.end() && !te->second.empty() &&
                      base::EqualFoldASCII(te->second.front(), "quoted-printable");
  // The body handed out is decoded, so the header must no longer claim an encoding.
  if (quoted_printable_) header.erase(te);
  return header;
}

base::Status MultipartReader::ScanBody(size_t* end, size_t* next) const {
  // Each candidate is a line start; comparing stops at the line's end, so every byte is
  // looked at a bounded number of times.
  for (size_t p = body_start_; p < text_.size();) {
    const Line line = LineAt(text_, p);
    if (IsDelimiter(line.content) || IsClose(line.content)) {
      // The line end before the boundary is not part of the body. For "one\r\n--b" with the body
      // at 0, p is 5 and e drops to 4, then 3, leaving "one". The comparisons with body_start_
      // keep an empty body from reaching back into the header's line end.
      size_t e = p;
      if (e > body_start_) {
        --e;  // the "\n" before the boundary line
        if (e > body_start_ && text_[e - 1] == '\r') --e;
      }
      *end = e;
      *next = p;
      return {};
    }
    p = line.next;
  }
  return base::Fail(base::Error::Wrap(fmt::format("part {}", parts_read_),
                                      base::Error("the text ends inside the body")));
}

base::Result<std::string> MultipartReader::ReadBody() {
  if (state_ != State::kInPart) return base::Fail("no part body to read");
  size_t end = 0, next = 0;
  if (auto st = ScanBody(&end, &next); !st) return base::Fail(st.error());
  pos_ = next;
  // Closes the part, so a second ReadBody fails while NextPart goes on from the boundary line.
  state_ = State::kAtBoundary;
  const std::string_view raw = text_.substr(body_start_, end - body_start_);
  return quoted_printable_ ? DecodeQuotedPrintable(raw) : std::string(raw);
}

MultipartWriter::MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

void MultipartWriter::AddPart(const Header& header, std::string_view body) {
  // The CRLF before a boundary belongs to the boundary, so the body before it reads back
  // unchanged. Bodies are not searched for the boundary; the caller must choose one that matches
  // no body line.
  out_.append(first_ ? "--" : "\r\n--").append(boundary_).append("\r\n");
  first_ = false;
  for (const auto& [name, values] : header) {
    for (const std::string& value : values) {
      out_.append(name).append(": ").append(value).append("\r\n");
    }
  }
  out_.append("\r\n").append(body);
}

std::string MultipartWriter::Finish() {
  out_.append("\r\n--").append(boundary_).append("--\r\n");
  return std::move(out_);
}

}  // namespace tarno::cloudinit::mime
