// The authorized_keys reader.
#include <optional>

#include "internal/base/encoding.h"
#include "internal/sshkey/internal.h"

namespace tarno::sshkey {
namespace {

using base::Fail;
using base::Failf;
using base::Result;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Carriage returns are trimmed as well, because splitting the text at '\n' leaves one at the end
// of each CRLF line.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The first blank-separated field and what follows it, trimmed.
std::pair<std::string_view, std::string_view> Field(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !IsBlank(s[i])) ++i;
  return {s.substr(0, i), TrimBlanks(s.substr(i))};
}

// Whether a line's first field names a key type this package knows, or refuses by name.
bool NamesAType(std::string_view field) {
  // The names listed beside the lookup count as types too, so such a line goes to ReadKey and
  // fails with the lookup's own error instead of having its first word taken for options.
  auto lookup = LookupType(field);
  return lookup || field == "ssh-dss" || field == "ssh-dss-cert-v01@openssh.com" ||
         field.starts_with("sk-");
}

// "type base64 [comment]".
Result<AuthorizedKey> ReadKey(std::string_view s) {
  auto [type, rest] = Field(s);
  auto lookup = LookupType(type);
  if (!lookup) return Fail(lookup.error());
  // Whatever follows the data is the comment, inner blanks included; it may be empty.
  auto [b64, comment] = Field(rest);
  if (b64.empty()) return Fail("key data missing");
  auto blob = base::Base64Decode(b64, base::Base64Variant::kStandard);
  if (!blob) return base::Failw(blob.error(), "key data");
  auto key = ParsePublicKey(*blob);
  if (!key) return Fail(key.error());
  // The type is stated twice, in the text and inside the blob, and the two must agree.
  if (key->Type() != type) return Failf("key data does not hold a {} key", QuoteType(type));
  return AuthorizedKey{std::move(*key), {}, std::string(comment)};
}

// The options field: up to the first blank outside double quotes. Fails when a quote is
// left open.
Result<std::pair<std::string_view, std::string_view>> OptionsField(std::string_view s) {
  bool quoted = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Inside quotes a backslash takes the next character with it, so \" does not close the quote.
    // Outside quotes it is an ordinary character.
    if (quoted && c == '\\' && i + 1 < s.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(c)) {
      break;
    }
  }
  if (quoted) return Fail("options: unterminated quote");
  // For command="echo a",no-pty ssh-ed25519 AAAA the blank after echo is quoted, so the field ends
  // after no-pty and the key text follows.
  return std::pair{s.substr(0, i), TrimBlanks(s.substr(i))};
}

// Splits at commas outside quotes, with the same quote and backslash rules as OptionsField. The
// field command="a,b",no-pty gives two entries, command="a,b" and no-pty. Quotes and backslashes
// stay in the entries, and two commas in a row give an empty one.
std::vector<std::string> SplitOptions(std::string_view field) {
  std::vector<std::string> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (quoted && c == '\\' && i + 1 < field.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ',') {
      out.emplace_back(field.substr(start, i - start));
      start = i + 1;
    }
  }
  out.emplace_back(field.substr(start));
  return out;
}

// One line: a key straight away, or options and then a key.
Result<AuthorizedKey> ReadLine(std::string_view line) {
  // The type is tried first, since a bare key line would otherwise have its type name read as
  // options.
  if (NamesAType(Field(line).first)) return ReadKey(line);
  auto opts = OptionsField(line);
  if (!opts) return Fail(opts.error());
  if (!NamesAType(Field(opts->second).first)) return Fail("not an authorized_keys entry");
  auto key = ReadKey(opts->second);
  if (!key) return key;
  key->options = SplitOptions(opts->first);
  return key;
}

}  // namespace

// Returns the first entry that can be read; lines after it are not looked at, and errors from
// lines before it are dropped. If none can be read, the error names the first line that failed, or
// says only that there is no key when all lines were blank or comments.
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text) {
  std::optional<base::Error> first_error;
  int number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = TrimBlanks(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counted before the skip below, so blank and comment lines are included and the number
    // matches the text as an editor shows it.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    auto key = ReadLine(line);
    if (key) return key;
    if (!first_error) first_error = base::Error::Wrap(fmt::format("line {}", number), key.error());
  }
  if (!first_error) return Fail("no SSH key found");
  return Fail(base::Error::Wrap("no SSH key found", *first_error));
}

}  // namespace tarno::sshkey
