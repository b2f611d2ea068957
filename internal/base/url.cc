/*
 * Splits URL references and network addresses into parts, working on views of the input and
 * copying pieces out once they are checked. ParseURL peels the text in a fixed order: fragment,
 * scheme, query, authority, path. Each cut removes characters that a later step would misread, so
 * the order is part of the behaviour. Decoding goes through one routine whose mode sets how strict
 * it is: hosts and IPv6 zones are limited in their characters and escapes, the other parts are
 * not. SplitHostPort stands apart from this and decodes nothing.
 */
#include "internal/base/url.h"

#include <cctype>

namespace tarno::base {
namespace {

// kPath, kUserinfo and kFragment decode alike in Unescape; kHost and kZone add restrictions of
// their own.
enum class Mode { kPath, kHost, kZone, kUserinfo, kFragment };

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Call it only after IsHex has accepted c: any other character falls through to the last line and
// gives a meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether an ASCII byte may not stand unescaped in a host name (RFC 3986 reg-name and
// IP-literal characters, plus the few that browsers let through).
bool HostNeedsEscape(unsigned char c) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '-': case '_': case '.': case '~':
      return false;
    default:
      return true;
  }
}

// Percent-decodes `s`. In host mode a percent escape may only encode a non-ASCII byte (or
// "%25" for the zone of an IPv6 literal) and ASCII must be a legal host character.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside s, so a text ending in "%4" fails here before s[i + 2] is
      // read.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail("invalid URL escape");
      }
      unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      bool pct25 = s.substr(i, 3) == "%25";
      // A first digit below 8 means an ASCII byte: "%41" is refused, while "%C3" passes.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && !pct25) {
        return Fail("invalid URL escape in host");
      }
      // A zone may escape more than a host: a space ("%20") and "%25" are let through, as are
      // bytes from 0x80 up. Other ASCII must be legal in a host even when escaped.
      if (mode == Mode::kZone && !pct25 && v != ' ' && v < 0x80 && HostNeedsEscape(v)) {
        return Fail("invalid URL escape in host zone");
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && HostNeedsEscape(c)) {
      return Fail("invalid character in host name");
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// Takes the text from the colon on. Both "" and ":" pass, so "h:" is a valid host with an empty
// port; ":80x" is not.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    if (!ValidOptionalPort(host.substr(close + 1))) return Fail("invalid port after host");
    // The zone starts at the first "%25" inside the brackets and is decoded under its own rules,
    // with the text on both sides under the host rules. "[fe80::1%25en0]:80" is cut into
    // "[fe80::1", "%25en0" and "]:80", giving "[fe80::1%en0]:80".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = Unescape(host.substr(0, zone), Mode::kHost);
      if (!a) return Fail(a.error());
      auto b = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!b) return Fail(b.error());
      auto c = Unescape(host.substr(close), Mode::kHost);
      if (!c) return Fail(c.error());
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return Fail("invalid port after host");
  }
  return Unescape(host, Mode::kHost);
}

// '%' is accepted here without a look at its digits; ParseURL runs Unescape afterwards to check
// them. '@' can occur because the authority is split at its last '@'.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits off "scheme:"; a text whose first run of scheme characters is not ended by ":"
// has no scheme.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      for (char& ch : scheme) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      return std::pair<std::string, std::string_view>{std::move(scheme), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair<std::string, std::string_view>{std::string(), raw};
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, so that a '?', ':' or '/' after the '#' is not taken for structure.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), Mode::kFragment);
    if (!frag) return Fail(frag.error());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  if (rest == "*") {
    u.path.assign(1, '*');  // the whole-server request target
    return u;
  }
  auto scheme = SplitScheme(rest);
  if (!scheme) return Fail(scheme.error());
  u.scheme = std::move(scheme->first);
  rest = scheme->second;

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Only the part before the first slash matters: "a/b:c" is a valid relative path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    // authority keeps its own view, so clearing rest loses nothing; if no slash follows, the path
    // stays empty.
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Fail(host.error());
    u.host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail("invalid userinfo");
      // Decoded only to validate the escapes. The raw text is stored, so an escaped colon ("%3A")
      // stays distinct from the one between user and password.
      if (auto checked = Unescape(userinfo, Mode::kUserinfo); !checked) {
        return Fail(checked.error());
      }
      u.userinfo = std::string(userinfo);
      u.has_userinfo = true;
    }
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  return u;
}

// Splits at the last colon. In "[::1]:443" the bracket closes at index 4 and the colon is at 5, so
// host is "::1" and port is "443". Without brackets the host may hold no colon, which makes
// "::1:443" an error.
Result<HostPort> SplitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  HostPort out;
  size_t j = 0, k = 0;
  // A colon was found, so hp is not empty and hp[0] exists.
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail("missing ']' in address");
    if (end + 1 == hp.size()) return Fail("missing port in address");
    // The last colon must follow the bracket directly. "[::1]:4:5" has an earlier colon there and
    // gets "too many colons"; "[::1]443" has no colon there, so its port is missing.
    if (end + 1 != colon) {
      if (hp[end + 1] == ':') return Fail("too many colons in address");
      return Fail("missing port in address");
    }
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return Fail("too many colons in address");
  }
  // j and k step past the brackets already matched, so that any further one is an error. For a
  // host without brackets both are 0 and the whole text is searched.
  if (hp.substr(j).find('[') != std::string_view::npos) return Fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return Fail("unexpected ']' in address");
  out.port = std::string(hp.substr(colon + 1));
  return out;
}

}  // namespace tarno::base
