/*
 * Reads mail-style header blocks into a map from field name to the values in order of appearance.
 * ReadHeaderBlock stores names in the spelling CanonicalHeaderKey gives, so HeaderGet finds a
 * field only when asked in that same spelling. ReadMessage adds the rest of the text as the body.
 */
#include "internal/cloudinit/mime/header.h"

#include <fmt/format.h>

#include "internal/cloudinit/mime/text.h"

namespace tarno::cloudinit::mime {

// For example, "MIME-version" becomes "Mime-Version": a letter is raised at the start and after
// each hyphen, and lowered elsewhere.
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string_view HeaderGet(const Header& header, std::string_view canonical_name) {
  auto it = header.find(std::string(canonical_name));
  if (it == header.end() || it->second.empty()) return {};
  return it->second.front();
}

base::Result<HeaderBlock> ReadHeaderBlock(std::string_view text, BlockEnd end) {
  HeaderBlock block;
  // Points into a vector that may reallocate when a field name repeats, so it is set again right
  // after each insertion.
  std::string* last_value = nullptr;  // the field a continuation line extends
  size_t pos = 0;
  for (int line_no = 1;; ++line_no) {
    if (pos == text.size()) {
      if (end == BlockEnd::kEmptyLineOrEnd) {
        block.body_offset = pos;
        return block;
      }
      return base::Fail("header block is not ended by an empty line");
    }
    const Line line = LineAt(text, pos);
    pos = line.next;
    if (line.content.empty()) {
      block.body_offset = pos;
      return block;
    }
    // Tested before the search for a colon, so a continuation line that contains one is not taken
    // for a new field.
    if (IsBlank(line.content.front())) {
      if (last_value == nullptr) {
        return base::Failf("malformed MIME header: line {} continues no field", line_no);
      }
      const std::string_view more = TrimBlanks(line.content);
      if (!more.empty()) {
        // A value folded after "multipart/mixed;" with " boundary=b" becomes "multipart/mixed;
        // boundary=b"; an empty value gets no leading space.
        if (!last_value->empty()) last_value->push_back(' ');
        last_value->append(more);
      }
      continue;
    }
    const size_t colon = line.content.find(':');
    if (colon == std::string_view::npos) {
      return base::Failf("malformed MIME header: line {} has no colon", line_no);
    }
    const std::string_view name = line.content.substr(0, colon);
    if (name.empty() || !IsToken(name)) {
      return base::Failf("malformed MIME header: line {} has an invalid field name", line_no);
    }
    std::vector<std::string>& values = block.header[CanonicalHeaderKey(name)];
    values.emplace_back(TrimBlanks(line.content.substr(colon + 1)));
    last_value = &values.back();
  }
}

base::Result<Message> ReadMessage(std::string_view text) {
  auto block = ReadHeaderBlock(text, BlockEnd::kEmptyLineOrEnd);
  if (!block) return base::Fail(block.error());
  return Message{std::move(block->header), text.substr(block->body_offset)};
}

}  // namespace tarno::cloudinit::mime
