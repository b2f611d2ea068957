// The server's configuration file.
//
// tarno-server reads one JSON file at start (by default /etc/tarno/server.json) into a
// Config, checks it and hands it, read only, to everything start-up creates; nothing
// re-reads it while the server runs. Three keys are secrets (host_secret,
// key_encryption_key, oidc.client_secret): no error or warning of this package ever
// contains a piece of the file, and syntax errors name only a line and column.
//
// No default is filled in by Load: every key keeps the text the file gave it (empty when
// absent), and the default is applied where the value is used (ParseDuration,
// AuditRetention, CredentialMaxAge, KEKBytes, the log level parser).
//
// Thread-safety: Load and the functions here are safe from any thread; a Config is plain
// data, safe to share once nobody modifies it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace tarno::server::config {

inline constexpr std::string_view kDefaultPath = "/etc/tarno/server.json";

// Length of the key-encryption key in bytes, and of its text in hex characters.
inline constexpr int kKEKBytes = 32;
inline constexpr int kKEKHexChars = 64;

// The largest configuration file Load reads; a real one is a few kilobytes.
inline constexpr size_t kMaxFileBytes = 1 << 20;

// host_secret values shorter than this are accepted with a warning.
inline constexpr size_t kHostSecretMinBytes = 32;

inline constexpr base::Duration kDefaultAuditRetention = std::chrono::hours(2160);  // 90 days

// The default base image of new VMs for one host architecture.
struct DefaultImage {
  std::string url;     // "url": where the image is downloaded from
  std::string sha256;  // "sha256": SHA-256 of its content, 64 lowercase hex
};

// Browser sign-in settings ("oidc").
struct OIDC {
  std::string issuer;         // required
  std::string client_id;      // required
  std::string client_secret;  // optional; a secret
  std::string public_url;     // required; absolute http(s) URL with a host
  std::vector<std::string> allowed_domains;     // e-mail domains that may create a tenant
  std::vector<std::string> allowed_identities;  // e-mail addresses that may create a tenant
};

// One field per key of the file, named as the key.
struct Config {
  std::string http_listen;
  std::string log_level;
  std::string quic_listen;
  std::string db_path;
  std::string admin_token;  // retired: decoded, warned about, never used
  std::string host_secret;  // a secret: its bytes as written are the HMAC key
  std::string key_encryption_key;  // a secret: 64 hex characters; see KEKBytes
  std::string cidr_pool;
  std::string default_image_url;     // retired
  std::string default_image_sha256;  // retired
  std::map<std::string, DefaultImage, std::less<>> default_images;  // architecture → image
  std::string advertise_http;
  std::string advertise_quic;
  std::string credential_max_age;  // duration text; see CredentialMaxAge
  std::string audit_retention;     // duration text; see AuditRetention
  std::string ssh_ca_key;
  std::string ssh_host_key;
  std::string ssh_listen;
  std::string ssh_gate_domain;
  // Absent or JSON null: nullopt (the built-in manifest endpoint); "" turns release checks
  // off; anything else is the URL polled.
  std::optional<std::string> release_manifest_url;
  OIDC oidc;

  // The 32-byte key-encryption key, hex-decoded from key_encryption_key (either case, no
  // trimming). Errors:
  //   "key_encryption_key is required (64 hex characters, minted with `openssl rand -hex
  //    32`): it encrypts the host CA and the gate host key at rest"
  //   "key_encryption_key must be 64 hex characters (32 bytes, minted with `openssl rand
  //    -hex 32`)"
  base::Result<std::string> KEKBytes() const;
};

// Reads, decodes and checks the file at `path`, then writes the warnings about retired keys
// and a short host_secret to `warnings` (only when the checks pass). Errors:
//   "read config: <cause>"   the file cannot be read, or holds more than kMaxFileBytes
//   "parse config: <cause>"  malformed JSON (position only), a value of the wrong JSON type, or
//                       anything after the object
//   otherwise the first failing check's message, unwrapped. Besides the required keys, the
//   checks refuse values that cannot be what they say: a listen address (http_listen,
//   quic_listen, ssh_listen) that is not empty, host:port, [v6]:port or :port with a
//   decimal port; a port above 65535 or a host longer than 253 bytes in any address
//   (advertised ones included, whose form the join blob checks at start-up); a NUL
//   character in an address or a file path (db_path, ssh_ca_key, ssh_host_key), and a file
//   path of PATH_MAX bytes or more.
// Start-up wraps every one as "config <path>: <error>".
base::Result<Config> Load(std::string_view path, base::Logger& warnings = base::Log());

// A duration key: empty `raw` gives `def`; otherwise `raw` is parsed ("720h", "1h30m";
// no day unit) and, when `rule` is given, checked. Errors:
//   "<name> invalid: <parser's message>"
//   "<name> must be <rule_text>, got <raw quoted>"
using DurationRule = bool (*)(base::Duration);
base::Result<base::Duration> ParseDuration(std::string_view name, std::string_view raw,
                                           base::Duration def, DurationRule rule,
                                           std::string_view rule_text);

// audit_retention: default 90 days, must be >= 0; zero keeps audit rows forever.
base::Result<base::Duration> AuditRetention(const Config& c);

// Where the HTTP server listens when http_listen is empty: every interface, port 80.
inline constexpr std::string_view kDefaultHTTPListen = ":80";

// The address the HTTP server binds: http_listen, or kDefaultHTTPListen when it is empty.
std::string HTTPListenAddress(const Config& c);

// credential_max_age: default zero (no limit); a negative value also means no limit.
base::Result<base::Duration> CredentialMaxAge(const Config& c);

}  // namespace tarno::server::config
