/*
 * Parses the text into a JSON tree, then walks the tree and stores its values in a Config. Objects
 * with fixed keys go through DecodeRecord, which matches member names against a table and hands
 * the table index to a callback that picks the field and its decoder. Paths are built on the way
 * down, so an error can name the exact place. The first error ends the walk, and DecodeConfig then
 * drops the half-filled Config.
 */
#include "internal/server/config/decode.h"

#include <array>

#include "internal/base/jsontree.h"
#include "internal/base/quote.h"

namespace tarno::server::config {
namespace {

using base::Failf;
using base::JsonNode;
using Kind = JsonNode::Kind;

base::Status WrongType(std::string_view path, std::string_view want, const JsonNode& got) {
  return Failf("{}: want {}, got {}", path, want, got.KindName());
}

// A text member: null leaves it as it was.
base::Status DecodeText(const JsonNode& v, std::string_view path, std::string& out) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kString) return WrongType(path, "a string", v);
  out = v.string;
  return {};
}

base::Status DecodeTextList(const JsonNode& v, std::string_view path,
                            std::vector<std::string>& out) {
  if (v.kind == Kind::kNull) {
    out.clear();
    return {};
  }
  if (v.kind != Kind::kArray) return WrongType(path, "a list of strings", v);
  // The list is built aside and moved in at the end, so a wrong element leaves `out` untouched.
  // Elements start as empty strings and DecodeText skips null, so ["a", null] gives {"a", ""}.
  std::vector<std::string> list(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (auto ok = DecodeText(v.items[i], fmt::format("{}[{}]", path, i), list[i]); !ok) return ok;
  }
  out = std::move(list);
  return {};
}

// Decodes the members of an object into a record whose keys are `names`; `set` stores
// member `index`. null leaves the record as it was.
template <size_t N, typename Set>
base::Status DecodeRecord(const JsonNode& v, std::string_view path,
                          const std::array<std::string_view, N>& names, Set set) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kObject) return WrongType(path, "an object", v);
  // Members are stored one by one in document order, so a repeated text ends with its last value,
  // while a repeated nested object adds to the same record. Members stored before an error stay
  // stored.
  for (const base::JsonMember& m : v.members) {
    const int index = base::JsonMatchKey(m.key, names);
    if (index < 0) continue;
    // The path takes the table's spelling, not the document's: HOST_SECRET is reported as
    // host_secret. The root passes an empty path, which gives "oidc" rather than ".oidc".
    const std::string field =
        path.empty() ? std::string(names[index]) : fmt::format("{}.{}", path, names[index]);
    if (auto ok = set(index, m.value, field); !ok) return ok;
  }
  return {};
}

base::Status DecodeImage(const JsonNode& v, std::string_view path, DefaultImage& img) {
  static constexpr std::array<std::string_view, 2> kNames = {"url", "sha256"};
  // The index follows the order of kNames, 0 for url and 1 for sha256; unmatched names never get
  // here.
  return DecodeRecord(v, path, kNames, [&](int i, const JsonNode& f, const std::string& p) {
    return DecodeText(f, p, i == 0 ? img.url : img.sha256);
  });
}

// Architecture names are map keys: matched exactly, each entry decoded afresh, entries of
// an earlier occurrence of the key kept.
base::Status DecodeImages(const JsonNode& v,
                          std::map<std::string, DefaultImage, std::less<>>& out) {
  if (v.kind == Kind::kNull) {
    out.clear();
    return {};
  }
  if (v.kind != Kind::kObject) return WrongType("default_images", "an object", v);
  for (const base::JsonMember& m : v.members) {
    DefaultImage img;
    const std::string path = fmt::format("default_images[{}]", base::Quote(m.key));
    if (auto ok = DecodeImage(m.value, path, img); !ok) return ok;
    // Reached for a null entry too, since DecodeRecord accepts null: {"b": null} adds "b" with an
    // empty url and sha256.
    out[m.key] = std::move(img);
  }
  return {};
}

base::Status DecodeOIDC(const JsonNode& v, OIDC& o) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "issuer", "client_id", "client_secret", "public_url", "allowed_domains",
      "allowed_identities"};
  // The case numbers are positions in kNames, so the two must be reordered together. The default
  // case is index 5, allowed_identities.
  return DecodeRecord(v, "oidc", kNames, [&](int i, const JsonNode& f, const std::string& p) {
    switch (i) {
      case 0: return DecodeText(f, p, o.issuer);
      case 1: return DecodeText(f, p, o.client_id);
      case 2: return DecodeText(f, p, o.client_secret);
      case 3: return DecodeText(f, p, o.public_url);
      case 4: return DecodeTextList(f, p, o.allowed_domains);
      default: return DecodeTextList(f, p, o.allowed_identities);
    }
  });
}

// Each enumerator is the index of its name in kKeyNames, so both lists must keep the same order.
// kKeyCount stays last because it sizes that array; a key added here without a name still compiles
// and leaves an empty name at the end.
enum Key {
  kHTTPListen, kLogLevel, kQUICListen, kDBPath, kAdminToken, kHostSecret, kKeyEncryptionKey,
  kCIDRPool, kDefaultImageURL, kDefaultImageSHA256, kDefaultImages, kAdvertiseHTTP,
  kAdvertiseQUIC, kCredentialMaxAge, kAuditRetention, kSSHCAKey, kSSHHostKey, kSSHListen,
  kSSHGateDomain, kReleaseManifestURL, kOIDC, kKeyCount
};

constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "http_listen", "log_level", "quic_listen", "db_path", "admin_token", "host_secret",
    "key_encryption_key", "cidr_pool", "default_image_url", "default_image_sha256",
    "default_images", "advertise_http", "advertise_quic", "credential_max_age",
    "audit_retention", "ssh_ca_key", "ssh_host_key", "ssh_listen", "ssh_gate_domain",
    "release_manifest_url", "oidc"};

// Finds the field of a key that holds plain text. The result is null for default_images,
// release_manifest_url and oidc, which DecodeMember handles before it dereferences the pointer.
std::string* TextField(Config& c, int key) {
  switch (key) {
    case kHTTPListen: return &c.http_listen;
    case kLogLevel: return &c.log_level;
    case kQUICListen: return &c.quic_listen;
    case kDBPath: return &c.db_path;
    case kAdminToken: return &c.admin_token;
    case kHostSecret: return &c.host_secret;
    case kKeyEncryptionKey: return &c.key_encryption_key;
    case kCIDRPool: return &c.cidr_pool;
    case kDefaultImageURL: return &c.default_image_url;
    case kDefaultImageSHA256: return &c.default_image_sha256;
    case kAdvertiseHTTP: return &c.advertise_http;
    case kAdvertiseQUIC: return &c.advertise_quic;
    case kCredentialMaxAge: return &c.credential_max_age;
    case kAuditRetention: return &c.audit_retention;
    case kSSHCAKey: return &c.ssh_ca_key;
    case kSSHHostKey: return &c.ssh_host_key;
    case kSSHListen: return &c.ssh_listen;
    case kSSHGateDomain: return &c.ssh_gate_domain;
    default: return nullptr;
  }
}

// Keys with their own JSON shape have a case here and the rest are decoded as text. A new key
// needs either a case here or one in TextField, or the default branch would dereference null.
base::Status DecodeMember(Config& c, int key, const JsonNode& v, const std::string& path) {
  switch (key) {
    case kDefaultImages:
      return DecodeImages(v, c.default_images);
    case kOIDC:
      return DecodeOIDC(v, c.oidc);
    case kReleaseManifestURL:
      // The field is optional, so null can take back an earlier value and leave it unset, which
      // differs from a given "".
      if (v.kind == Kind::kNull) {
        c.release_manifest_url.reset();
        return {};
      }
      if (v.kind != Kind::kString) return WrongType(path, "a string or null", v);
      c.release_manifest_url = v.string;
      return {};
    default:
      return DecodeText(v, path, *TextField(c, key));
  }
}

}  // namespace

base::Result<Config> DecodeConfig(std::string_view text) {
  auto tree = base::JsonParseTree(text);
  if (!tree) return base::Fail(tree.error());
  Config c;
  // Checked before DecodeRecord because the root has no path, and its message would start with a
  // bare colon. A null root passes: DecodeRecord returns at once and the Config keeps its
  // defaults.
  if (tree->kind != Kind::kNull && tree->kind != Kind::kObject) {
    return Failf("want a JSON object, got {}", tree->KindName());
  }
  auto ok = DecodeRecord(*tree, "", kKeyNames, [&](int key, const JsonNode& v,
                                                   const std::string& path) {
    return DecodeMember(c, key, v, path);
  });
  if (!ok) return base::Fail(ok.error());
  return c;
}

}  // namespace tarno::server::config
