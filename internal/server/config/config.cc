/*
 * Takes the server's JSON file from disk to a checked Config, in a fixed order: a size-capped
 * read, decoding, checks, then warnings. The first step that fails ends the load with its error,
 * so warnings are reached just for an accepted file. The key-encryption key and the durations stay
 * text in the Config; the functions below convert them on each call, and an empty duration or HTTP
 * listen address gets its default there.
 */
#include "internal/server/config/config.h"

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/base/url.h"
#include "internal/names/names.h"
#include "internal/server/config/decode.h"
#include "internal/server/config/values.h"

namespace tarno::server::config {
namespace {

using base::Fail;
using base::Failf;

bool IsHTTPURLWithHost(std::string_view raw) {
  auto u = base::ParseURL(raw);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

// The order of the checks decides which message a file with several mistakes gets: secrets first,
// then sign-in, advertised addresses, images and the remaining values.
base::Status Validate(const Config& c) {
  if (c.host_secret.empty()) return Fail("host_secret is required");
  // The decoded key is dropped here; the call is made for its error alone, and later users decode
  // again.
  if (auto kek = c.KEKBytes(); !kek) return Fail(kek.error());

  std::string missing;
  // The pairs hold pointers, so no setting is copied, and their order is the order of names in the
  // message.
  for (const auto& [value, name] : {std::pair{&c.oidc.issuer, "oidc.issuer"},
                                    std::pair{&c.oidc.client_id, "oidc.client_id"},
                                    std::pair{&c.oidc.public_url, "oidc.public_url"}}) {
    // Absent keys are gathered rather than refused one by one: with just the client ID set, the
    // message ends in "oidc.issuer, oidc.public_url".
    if (!value->empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) {
    return Failf("missing required keys (point them at tarno-oidc or your IdP): {}", missing);
  }
  if (!IsHTTPURLWithHost(c.oidc.public_url)) {
    return Failf("oidc.public_url must be an absolute http(s) URL, got {}",
                 base::Quote(c.oidc.public_url));
  }
  if (c.advertise_http.empty() || c.advertise_quic.empty()) {
    return Fail(
        "advertise_http and advertise_quic are required (the addresses agents use to reach "
        "this server, e.g. \"http://192.168.1.10:8080\" and \"192.168.1.10:8443\")");
  }
  // The map iterates in key order, not file order, so the image reported first is predictable. An
  // empty map passes.
  for (const auto& [arch, img] : c.default_images) {
    if (arch.empty()) {
      return Fail(
          "default_images has an empty architecture key (name the host architecture the "
          "image is for, such as \"amd64\")");
    }
    if (img.url.empty()) return Failf("default_images[{}].url is required", base::Quote(arch));
    if (!names::IsSHA256Hex(img.sha256)) {
      return Failf("default_images[{}].sha256 malformed (want 64 lowercase hex chars), got {}",
                   base::Quote(arch), base::Quote(img.sha256));
    }
  }
  return CheckValues(c);
}

void WarnAboutRetiredAndWeakKeys(const Config& c, base::Logger& log) {
  if (!c.admin_token.empty()) {
    log.Warn("server.json: admin_token is no longer used and is ignored; remove it");
  }
  // Either retired image key triggers this, and both together still give one line.
  if (!c.default_image_url.empty() || !c.default_image_sha256.empty()) {
    log.Warn(
        "server.json: default_image_url/default_image_sha256 are no longer used and are "
        "IGNORED; move them under default_images keyed by host architecture, e.g. "
        "\"default_images\": {\"amd64\": {\"url\": \"...\", \"sha256\": \"...\"}}");
  }
  // Any non-empty secret works, but a short one is guessable offline from one credential.
  if (c.host_secret.size() < kHostSecretMinBytes) {
    log.Warn(
        "server.json: host_secret is shorter than 32 bytes; host credentials signed with it "
        "can be forged by guessing it. Use a random value, e.g. `openssl rand -hex 32`");
  }
}

// Zero passes, which audit_retention needs because zero has a meaning of its own there.
bool NotNegative(base::Duration d) { return d >= base::Duration::zero(); }

}  // namespace

base::Result<std::string> Config::KEKBytes() const {
  if (key_encryption_key.empty()) {
    return Failf(
        "key_encryption_key is required ({} hex characters, minted with `openssl rand -hex "
        "{}`): it encrypts the host CA and the gate host key at rest",
        kKEKHexChars, kKEKBytes);
  }
  auto key = base::HexDecode(key_encryption_key);
  // Bad digits and a wrong length share one message that leaves the value out. The length test
  // matters because 62 valid digits decode cleanly, to 31 bytes.
  if (!key || key->size() != kKEKBytes) {
    return Failf(
        "key_encryption_key must be {} hex characters ({} bytes, minted with `openssl rand "
        "-hex {}`)",
        kKEKHexChars, kKEKBytes, kKEKBytes);
  }
  return std::move(*key);
}

base::Result<Config> Load(std::string_view path, base::Logger& warnings) {
  // The cap bounds memory even for a path that never ends, such as /dev/zero.
  auto text = base::ReadFile(std::string(path), kMaxFileBytes);
  if (!text) return base::Failw(text.error(), "read config");
  auto cfg = DecodeConfig(*text);
  if (!cfg) return base::Failw(cfg.error(), "parse config");
  if (auto ok = Validate(*cfg); !ok) return Fail(ok.error());
  WarnAboutRetiredAndWeakKeys(*cfg, warnings);
  return cfg;
}

base::Result<base::Duration> ParseDuration(std::string_view name, std::string_view raw,
                                           base::Duration def, DurationRule rule,
                                           std::string_view rule_text) {
  // The default is returned without passing through the rule, so a caller must supply one that
  // already satisfies it.
  if (raw.empty()) return def;
  auto d = base::ParseDuration(raw);
  if (!d) return base::Failw(d.error(), "{} invalid", name);
  if (rule != nullptr && !rule(*d)) {
    return Failf("{} must be {}, got {}", name, rule_text, base::Quote(raw));
  }
  return *d;
}

base::Result<base::Duration> AuditRetention(const Config& c) {
  return ParseDuration("audit_retention", c.audit_retention, kDefaultAuditRetention,
                       NotNegative, ">= 0");
}

std::string HTTPListenAddress(const Config& c) {
  // Only an empty string counts as unset; ":0" is kept as it is.
  return c.http_listen.empty() ? std::string(kDefaultHTTPListen) : c.http_listen;
}

base::Result<base::Duration> CredentialMaxAge(const Config& c) {
  // With no rule, a negative such as "-5m" is returned unchanged, and the caller has to treat it
  // as no limit.
  return ParseDuration("credential_max_age", c.credential_max_age, base::Duration::zero(),
                       nullptr, "");
}

}  // namespace tarno::server::config
