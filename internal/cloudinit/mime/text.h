// Small text helpers shared by the MIME readers (internal to this package).
#pragma once

#include <cstddef>
#include <string_view>

namespace tarno::cloudinit::mime {

// One line of a text: its content without the line end ("\n" or "\r\n"), and where the
// next line begins (the text's size after the last line).
struct Line {
  std::string_view content;
  size_t next = 0;
};

// The line that begins at `pos` (pos < text.size()).
inline Line LineAt(std::string_view text, size_t pos) {
  const size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return {text.substr(pos), text.size()};
  std::string_view content = text.substr(pos, nl - pos);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  return {content, nl + 1};
}

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A byte that may stand in a field name, a media type or a parameter name (an RFC 7230
// token character).
inline bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace tarno::cloudinit::mime
