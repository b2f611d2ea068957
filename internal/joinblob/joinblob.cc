/*
 * Packs four enrollment values into one line of pasteable text and unpacks them again. Encode runs
 * Validate, then writes JSON, base64url and the prefix; Decode undoes these steps in reverse and
 * ends with the same Validate, so both directions hold the values to one set of rules. Between the
 * JSON tree and Fields sits Wire, whose defaults for absent members are what the later version and
 * field checks turn into errors. CheckAdvertised reuses Encode with a fixed token. No state is
 * kept between calls.
 */
#include "internal/joinblob/joinblob.h"

#include <array>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/jsontree.h"
#include "internal/base/quote.h"
#include "internal/base/url.h"
#include "internal/names/names.h"

namespace tarno::joinblob {
namespace {

using base::Fail;
using base::Failf;
using base::JsonNode;

base::Status Validate(std::string_view http_url, std::string_view quic_addr,
                      std::string_view token, std::string_view cert_fp) {
  auto url = base::ParseURL(http_url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty() ||
      !url->path.empty()) {
    return Failf("http url {} must be an absolute http(s) URL with no path (no trailing slash)",
                 base::Quote(http_url));
  }
  if (!base::SplitHostPort(quic_addr)) {
    return Failf("quic addr {} must be host:port", base::Quote(quic_addr));
  }
  if (token.empty()) return Fail("enrollment token is empty");
  if (!names::IsSHA256Hex(cert_fp)) return Fail("cert fingerprint must be 64 lowercase hex chars");
  return {};
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case U'\u0085': case U'\u00A0': case U'\u1680': case U'\u2028': case U'\u2029':
    case U'\u202F': case U'\u205F': case U'\u3000':
      return true;
    default:
      // The range stops at U+200A, so the zero-width space U+200B is not trimmed.
      return r >= U'\u2000' && r <= U'\u200A';
  }
}

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (!r.valid || !IsSpaceRune(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point (at most four bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    // For a trailing U+3000 (bytes E3 80 80) start steps back over two continuation bytes to E3,
    // and the decoded size 3 equals the 3 bytes left. With a stray byte, as in 'a' followed by
    // 0x80, decoding gives the 1-byte 'a' while 2 bytes remain, so the loop stops.
    const base::DecodedRune r = base::DecodeRune(s.substr(start));
    if (!r.valid || r.size != s.size() - start || !IsSpaceRune(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

// The blob's object as the wire record: "v" an integer, the rest texts. Member names match
// without regard to case, unknown members are ignored, absent members and null leave the
// field as it is.
struct Wire {
  int64_t v = 0;
  std::array<std::string, 4> text;  // h, q, t, f
};

base::Result<Wire> DecodeWire(const JsonNode& root) {
  Wire w;
  if (root.kind == JsonNode::Kind::kNull) return w;
  if (root.kind != JsonNode::Kind::kObject) {
    return Failf("cannot decode {} into the blob object", root.KindName());
  }
  // Index 0 is the version and index n above it fills text[n - 1]; this order must stay in step
  // with Wire::text and with the order in which Decode moves the texts into Fields.
  static constexpr std::array<std::string_view, 5> kNames = {"v", "h", "q", "t", "f"};
  for (const base::JsonMember& m : root.members) {
    const int field = base::JsonMatchKey(m.key, kNames);
    // Null skips the assignment rather than clearing the field, so an earlier value survives a
    // later null.
    if (field < 0 || m.value.kind == JsonNode::Kind::kNull) continue;
    if (field == 0) {
      if (m.value.kind != JsonNode::Kind::kNumber || !m.value.is_integer) {
        return Failf("field \"v\": want an integer, got {}", m.value.KindName());
      }
      w.v = m.value.integer;
      continue;
    }
    if (m.value.kind != JsonNode::Kind::kString) {
      return Failf("field \"{}\": want a string, got {}", kNames[field], m.value.KindName());
    }
    w.text[field - 1] = m.value.string;
  }
  return w;
}

}  // namespace

base::Result<std::string> Encode(std::string_view http_url, std::string_view quic_addr,
                                 std::string_view token, std::string_view cert_fp) {
  if (auto ok = Validate(http_url, quic_addr, token, cert_fp); !ok) return Fail(ok.error());
  // The ordered type keeps insertion order, so equal values give equal blob text; plain
  // nlohmann::json would sort the keys.
  nlohmann::ordered_json obj;
  obj["v"] = kVersion;
  obj["h"] = http_url;
  obj["q"] = quic_addr;
  obj["t"] = token;
  obj["f"] = cert_fp;
  const std::string json = base::JsonDump(obj, base::JsonOptions{.escape_html = true});
  return std::string(kPrefix) + base::Base64Encode(json, base::Base64Variant::kUrlUnpadded);
}

base::Result<Fields> Decode(std::string_view blob) {
  blob = TrimSpace(blob);
  if (!blob.starts_with(kPrefix)) {
    return Failf("not a join blob: missing {} prefix", base::Quote(kPrefix));
  }
  // Pasting through terminals and mail breaks long lines; the line breaks are not data.
  std::string payload;
  // The subtraction cannot wrap, because the prefix test above has already returned for shorter
  // input.
  payload.reserve(blob.size() - kPrefix.size());
  for (char c : blob.substr(kPrefix.size())) {
    if (c != '\n' && c != '\r') payload.push_back(c);
  }
  auto bytes = base::Base64Decode(payload, base::Base64Variant::kUrlUnpadded);
  if (!bytes) return base::Failw(bytes.error(), "join blob is not valid base64url");
  auto tree = base::JsonParseTree(*bytes);
  if (!tree) return base::Failw(tree.error(), "join blob JSON malformed");
  auto wire = DecodeWire(*tree);
  if (!wire) return base::Failw(wire.error(), "join blob JSON malformed");
  // Tested before the fields, so a blob of another version is reported as such even if its fields
  // would fail too.
  if (wire->v != kVersion) {
    return Failf("unsupported join blob version {} (want {})", wire->v, kVersion);
  }
  Fields f{std::move(wire->text[0]), std::move(wire->text[1]), std::move(wire->text[2]),
           std::move(wire->text[3])};
  if (auto ok = Validate(f.http_url, f.quic_addr, f.token, f.cert_fp); !ok) {
    return Fail(ok.error());
  }
  return f;
}

base::Status CheckAdvertised(std::string_view advertise_http, std::string_view advertise_quic,
                             std::string_view cert_fp) {
  auto blob = Encode(advertise_http, advertise_quic, kProbeToken, cert_fp);
  if (!blob) return base::Failw(blob.error(), "advertise_http/advertise_quic invalid");
  return {};
}

}  // namespace tarno::joinblob
