/*
 * Parses a media type from left to right, with the Take helpers cutting what they recognise off
 * the front of the caller's view. ParseMediaType checks the type before the first semicolon, then
 * reads one parameter per loop pass. The type and the parameter names are put in lower case, so
 * comparing them ignores case; parameter values keep theirs.
 */
#include "internal/cloudinit/mime/mediatype.h"

#include <fmt/format.h>

#include "internal/cloudinit/mime/text.h"

namespace tarno::cloudinit::mime {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Removes and returns the token at the front of `s` ("" when there is none).
std::string_view TakeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Removes a quoted string from the front of `s` (which starts with '"') and returns its
// content; false when it is not closed or holds a line break.
bool TakeQuoted(std::string_view& s, std::string& out) {
  // Starts at 1 to step over the opening quote.
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\r' || c == '\n') return false;
    if (c == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return false;
}

// Both tokens must use up the whole text: "a/b/c" leaves "/c" after the second one and is refused.
bool ValidType(std::string_view type) {
  std::string_view rest = type;
  if (TakeToken(rest).empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  rest.remove_prefix(1);
  return !TakeToken(rest).empty() && rest.empty();
}

}  // namespace

base::Result<MediaType> ParseMediaType(std::string_view value) {
  const size_t semi = value.find(';');
  const std::string_view type = TrimBlanks(value.substr(0, semi));
  if (!ValidType(type)) return base::Fail("malformed media type");
  MediaType mt{Lower(type), {}};
  if (semi == std::string_view::npos) return mt;

  // The semicolon stays in `rest`, so the first parameter passes the same check as later ones. In
  // "x=1 y=2" the second pass finds "y" where a semicolon must stand and fails.
  std::string_view rest = value.substr(semi);
  for (;;) {
    rest = TrimBlanks(rest);
    if (rest.empty()) return mt;
    if (rest.front() != ';') return base::Fail("malformed media type parameter");
    rest.remove_prefix(1);
    rest = TrimBlanks(rest);
    if (rest.empty()) return mt;  // a trailing semicolon
    const std::string name = Lower(TakeToken(rest));
    rest = TrimBlanks(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return base::Fail("malformed media type parameter");
    }
    rest.remove_prefix(1);
    rest = TrimBlanks(rest);
    std::string param;
    if (!rest.empty() && rest.front() == '"') {
      if (!TakeQuoted(rest, param)) return base::Fail("malformed media type parameter");
    } else {
      param = TakeToken(rest);
      // An empty value has to be quoted: x="" is accepted, a bare "x=" is not.
      if (param.empty()) return base::Fail("malformed media type parameter");
    }
    // emplace leaves an existing entry alone and reports false, which is how "x=1; X=2" is caught:
    // both names are "x" by now.
    if (!mt.params.emplace(name, std::move(param)).second) {
      return base::Failf("media type parameter {} given twice", name);
    }
  }
}

}  // namespace tarno::cloudinit::mime
