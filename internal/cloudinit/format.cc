/*
 * Decides which kind of user data a text is, and gives each kind a display name and, where it can
 * stand as a MIME part, a content type. detectFormat runs its checks in a fixed order: the gzip
 * bytes, the jinja line, the markers at the start of the first non-blank line, and last the
 * multipart check, the one step that parses the text. Text that matches nothing is formatUnknown.
 */
#include "internal/cloudinit/format.h"

#include "internal/cloudinit/mime/header.h"
#include "internal/cloudinit/mime/mediatype.h"

namespace tarno::cloudinit {
namespace {

// A fixed ASCII set, so the result does not depend on the locale and bytes above 0x7f are not
// blanks.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ^[A-Za-z][A-Za-z0-9-]*: — the start of a mail header line.
bool MatchesHeaderRe(std::string_view line) {
  if (line.empty() || !IsLetter(line.front())) return false;
  for (size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ':') return true;
    if (!IsLetter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return false;
}

}  // namespace

std::string_view String(format f) {
  switch (f) {
    case formatCloudConfig: return "cloud-config";
    case formatShellScript: return "shell-script";
    case formatBoothook: return "cloud-boothook";
    case formatInclude: return "include";
    case formatPartHandler: return "part-handler";
    case formatMultipart: return "multipart";
    case formatJinja: return "jinja-template";
    case formatGzip: return "gzip";
    // Leaves the switch, so that a value outside the enumerators also ends up as "unknown".
    case formatUnknown: break;
  }
  return "unknown";
}

std::string_view partType(format f) {
  switch (f) {
    case formatCloudConfig: return "text/cloud-config";
    case formatShellScript: return "text/x-shellscript";
    case formatBoothook: return "text/cloud-boothook";
    case formatInclude: return "text/x-include-url";
    case formatPartHandler: return "text/part-handler";
    // The empty string means that this kind has no part type of its own.
    default: return "";
  }
}

std::string_view firstNonBlankLine(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a newline `nl` is npos, and substr then takes the rest of the text as the last line.
    const std::string_view line = TrimSpace(text.substr(0, nl));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

std::string_view firstMarker(std::string_view text) {
  const std::string_view line = firstNonBlankLine(text);
  size_t n = 0;
  while (n < line.size() && !IsSpace(line[n])) ++n;
  return line.substr(0, n);
}

bool isMIMEMultipart(std::string_view text) {
  const std::string_view first = firstNonBlankLine(text);
  // A cheap test of one line, which spares most texts the full parse below.
  if (first.starts_with('#') || !MatchesHeaderRe(first)) return false;
  auto msg = mime::ReadMessage(text);
  if (!msg) return false;
  auto media = mime::ParseMediaType(mime::HeaderGet(msg->header, "Content-Type"));
  return media && media->type.starts_with("multipart/");
}

format detectFormat(std::string_view user_data) {
  // The casts matter where char is signed: 0x8b would be negative there and never equal the
  // constant.
  if (user_data.size() >= 2 && static_cast<unsigned char>(user_data[0]) == 0x1f &&
      static_cast<unsigned char>(user_data[1]) == 0x8b) {
    return formatGzip;
  }
  // Compared as a whole line, because the phrase contains blanks and its marker would be just
  // "##".
  if (firstNonBlankLine(user_data).starts_with("## template: jinja")) return formatJinja;
  const std::string_view marker = firstMarker(user_data);
  if (marker == "#cloud-config") return formatCloudConfig;
  if (marker.starts_with("#!")) return formatShellScript;
  if (marker == "#cloud-boothook") return formatBoothook;
  // A prefix test, so "#include-once" counts as an include too.
  if (marker.starts_with("#include")) return formatInclude;
  if (marker == "#part-handler") return formatPartHandler;
  if (isMIMEMultipart(user_data)) return formatMultipart;
  return formatUnknown;
}

}  // namespace tarno::cloudinit
