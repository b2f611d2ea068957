/*
 * Decodes quoted-printable text one line at a time, since trailing blanks and a final "=" have a
 * meaning only at the end of a line.
 */
#include "internal/cloudinit/mime/quotedprintable.h"

#include "internal/cloudinit/mime/text.h"

namespace tarno::cloudinit::mime {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string DecodeQuotedPrintable(std::string_view body) {
  std::string out;
  // Decoding never makes the text longer, so this is enough room.
  out.reserve(body.size());
  size_t pos = 0;
  while (pos < body.size()) {
    const Line line = LineAt(body, pos);
    // What ended this line: "", "\n" or "\r\n".
    const std::string_view line_end =
        body.substr(pos + line.content.size(), line.next - pos - line.content.size());
    pos = line.next;

    std::string_view content = line.content;
    while (!content.empty() && IsBlank(content.back())) content.remove_suffix(1);
    // Tested after the blanks are gone, so "ab=  " also joins the next line.
    const bool soft_break = !content.empty() && content.back() == '=';
    if (soft_break) content.remove_suffix(1);

    for (size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '=' && i + 2 < content.size()) {
        const int hi = HexValue(content[i + 1]);
        const int lo = HexValue(content[i + 2]);
        if (hi >= 0 && lo >= 0) {
          // For "=3D", hi is 3 and lo is 13: 3 * 16 + 13 = 61, the byte "=". Skipping both digits
          // keeps the decoded "=" from being read as a new escape.
          out.push_back(static_cast<char>(hi << 4 | lo));
          i += 2;
          continue;
        }
      }
      out.push_back(content[i]);
    }
    if (!soft_break) out.append(line_end);
  }
  return out;
}

}  // namespace tarno::cloudinit::mime
