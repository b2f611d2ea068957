// The kinds of cloud-init user data, told apart by their first bytes and first line.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace tarno::cloudinit {

// The kind of a user-data text. Its values are fixed: other programs and stored data
// may name them by number.
enum format : int {
  formatUnknown = 0,
  formatCloudConfig = 1,
  formatShellScript = 2,
  formatBoothook = 3,
  formatInclude = 4,
  formatPartHandler = 5,
  formatMultipart = 6,
  formatJinja = 7,
  formatGzip = 8,
};

// The name error texts use: "unknown", "cloud-config", "shell-script", "cloud-boothook",
// "include", "part-handler", "multipart", "jinja-template", "gzip"; any other value
// "unknown".
std::string_view String(format f);

// The MIME type of a part holding user data of this kind ("text/cloud-config",
// "text/x-shellscript", "text/cloud-boothook", "text/x-include-url",
// "text/part-handler"); "" for the kinds that cannot stand in a part of their own.
std::string_view partType(format f);

// The first line (split at line feeds) that is not empty once white space, carriage
// returns included, is trimmed from both ends; trimmed; "" when there is none.
std::string_view firstNonBlankLine(std::string_view text);

// The first white-space-separated word of firstNonBlankLine; "" when there is none.
std::string_view firstMarker(std::string_view text);

// Whether the text is a MIME multipart message: its first non-blank line is not a comment
// and looks like a header line ("Name:"), the whole text reads as a mail-style message,
// and its Content-Type is a media type of the type multipart/ (any case).
bool isMIMEMultipart(std::string_view text);

// The kind of `user_data`, by the first rule that applies: gzip magic bytes; a first line
// beginning with "## template: jinja"; the first marker "#cloud-config", "#!..",
// "#cloud-boothook", "#include..", "#part-handler"; a MIME multipart message; otherwise
// formatUnknown (an empty or blank text too). Never fails.
format detectFormat(std::string_view user_data);

}  // namespace tarno::cloudinit
