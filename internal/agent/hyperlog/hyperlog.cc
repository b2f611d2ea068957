#include "internal/agent/hyperlog/hyperlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/quote.h"

namespace tarno::agent::hyperlog {
namespace {

constexpr char32_t kEsc = 0x1B;
constexpr std::string_view kEllipsis = "\u2026";

// The first byte of a UTF-8 sequence (or a single-byte character), not a continuation.
bool utf8Start(unsigned char b) { return (b & 0xC0) != 0x80; }

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r) {
  switch (r) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (r >= 0x09 && r <= 0x0D) || (r >= 0x2000 && r <= 0x200A);
  }
}

void TrimTrailingSpaces(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

std::string clean(std::string_view line) {
  std::string out;
  bool pending_space = false;  // white space seen after printable text
  while (!line.empty()) {
    base::DecodedRune d = base::DecodeRune(line);
    line.remove_prefix(d.size);
    if (d.rune == kEsc) break;
    if (IsSpace(d.rune)) {
      if (!out.empty() && out.back() != ' ') pending_space = true;
      continue;
    }
    if (!base::IsPrintable(d.rune)) continue;  // controls and format characters vanish
    if (pending_space) {
      out += ' ';
      pending_space = false;
    }
    AppendUTF8(out, d.rune);  // an invalid byte becomes U+FFFD
  }
  TrimTrailingSpaces(out);
  if (out.size() > maxLen) {
    size_t cut = maxLen;
    while (cut > 0 && !utf8Start(static_cast<unsigned char>(out[cut]))) cut--;
    out.resize(cut);
    TrimTrailingSpaces(out);
    out += kEllipsis;
  }
  return out;
}

// The log's last tailBytes bytes and whether they start at its beginning.
bool ReadTail(const std::string& path, std::string& buf, bool& whole) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  off_t off = 0;
  if (ok && st.st_size > static_cast<off_t>(tailBytes)) off = st.st_size - tailBytes;
  whole = off == 0;
  buf.resize(tailBytes);
  size_t got = 0;
  while (ok && got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, off + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  return ok;
}

}  // namespace

std::string Reason(const std::string& path) {
  std::string buf;
  bool whole = false;
  if (!ReadTail(path, buf, whole)) return {};
  std::string_view rest = buf;
  if (!whole) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return {};  // all of it is one partial line
    rest.remove_prefix(nl + 1);
  }
  // Lines from the last to the first; the piece after a final "\n" is empty and skipped.
  size_t end = rest.size();
  while (true) {
    size_t nl = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string line = clean(rest.substr(begin, end - begin));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) return {};
    end = nl;
  }
}

}  // namespace tarno::agent::hyperlog
