// SSH public keys: the wire blob, the authorized_keys line and the "SHA256:" fingerprint.
// Part of package sshkey; see sshkey.h for the package's rules.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarno::sshkey {

// The key algorithms this package reads. DSA and the security-key ("sk-") types are
// refused by name; any other type name is unknown.
enum class KeyAlgo { kEd25519, kEcdsaP256, kEcdsaP384, kEcdsaP521, kRsa };

// The plain key type name of an algorithm: "ssh-ed25519", "ecdsa-sha2-nistp256", ...
std::string_view KeyTypeName(KeyAlgo algo);

struct Certificate;

// An SSH public key or an OpenSSH certificate (which is a public key too: it carries the
// certified key). Immutable and cheap to copy; copies share one representation, so a
// PublicKey may be used from any number of threads at once.
//
// A default-constructed PublicKey is empty: it holds no key, converts to false and may only
// be compared or assigned. Every other member requires a non-empty key.
class PublicKey {
 public:
  PublicKey() = default;
  explicit operator bool() const { return rep_ != nullptr; }

  // The wire type name: "ssh-ed25519", or for a certificate its type, such as
  // "ssh-ed25519-cert-v01@openssh.com".
  std::string_view Type() const;
  // The key's wire encoding (the certificate's, for a certificate).
  const std::string& Blob() const;
  // The algorithm of the key, or of the certified key for a certificate.
  KeyAlgo Algo() const;
  // The certificate, or nullptr for a plain key.
  const Certificate* Cert() const;

  // Checks an SSH signature blob (string algorithm, string signature) over `data`. For a
  // certificate the certified key is the one that signed. Accepted algorithms: the key's own
  // for Ed25519 and ECDSA, "rsa-sha2-256" and "rsa-sha2-512" for RSA; "ssh-rsa" (SHA-1) is
  // refused. Fails with a text that names the algorithm, never key or signature bytes.
  base::Status Verify(std::string_view data, std::string_view signature) const;

  // Same wire encoding.
  friend bool operator==(const PublicKey& a, const PublicKey& b);

  struct Rep;  // package-private (internal.h)
  explicit PublicKey(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  const Rep& rep() const { return *rep_; }

 private:
  std::shared_ptr<const Rep> rep_;
};

// Reads a key or certificate from its wire encoding. Refuses truncated or overlong fields,
// trailing bytes, unknown and refused types, Ed25519 keys that are not 32 bytes, ECDSA
// points that are not uncompressed points on the named curve, RSA moduli outside 1024 to
// 16384 bits, certificates of a type other than user (1) or host (2), with more than 256
// principals, or whose signing key is itself a certificate.
base::Result<PublicKey> ParsePublicKey(std::string_view blob);

// "type base64": the authorized_keys form without options, comment or line break.
std::string AuthorizedKeyLine(const PublicKey& key);

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the key's wire encoding, as
// OpenSSH prints it. For a certificate, the certified key's fingerprint (OpenSSH prints the
// same for both).
std::string Fingerprint(const PublicKey& key);

// One entry of an authorized_keys text.
struct AuthorizedKey {
  PublicKey key;                     // a plain key or a certificate
  std::vector<std::string> options;  // as written, split at commas outside quotes
  std::string comment;               // the rest of the line, trimmed
};

// The first line of `text` that reads as an authorized_keys entry: "[options] type base64
// [comment]", options being comma-separated, with double-quoted values in which a backslash
// escapes a quote. Blank lines, "#" lines and lines that do not read are skipped. With no
// readable line it fails with "no SSH key found", followed by why the first candidate line
// was refused (line number and reason, never the key bytes).
base::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text);

}  // namespace tarno::sshkey
