// OpenSSH certificates: their fields, signing, the standard validity check and the
// "source-address" critical option. Part of package sshkey; see sshkey.h.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/sshkey/key.h"

namespace tarno::sshkey {

class Signer;

enum class CertType : uint32_t { kUser = 1, kHost = 2 };

// valid_before with every bit set: the certificate never expires.
inline constexpr uint64_t kCertForever = UINT64_MAX;

// A critical option or extension: its name and its data field as carried (for options with
// a value, such as "force-command", the data holds one SSH string; flags have none).
struct CertOption {
  std::string name;
  std::string data;
  friend bool operator==(const CertOption&, const CertOption&) = default;
};

// The value of an option whose data is one SSH string ("force-command",
// "source-address"); fails when the data is anything else.
base::Result<std::string> CertOptionValue(const CertOption& option);

// An option whose data is one SSH string.
CertOption StringOption(std::string name, std::string_view value);

struct Certificate {
  PublicKey key;  // the certified key, always a plain key
  std::string nonce;
  uint64_t serial = 0;
  CertType type = CertType::kUser;
  std::string key_id;
  std::vector<std::string> principals;
  uint64_t valid_after = 0;   // Unix seconds
  uint64_t valid_before = 0;  // Unix seconds; kCertForever: no end
  std::vector<CertOption> critical_options;
  std::vector<CertOption> extensions;
  std::string reserved;
  PublicKey signature_key;  // the CA, always a plain key
  std::string signature;    // SSH signature blob: string algorithm, string signature
  // The encoding up to the signature field, exactly as received: what the signature covers.
  // Empty in a certificate that has not been signed yet.
  std::string signed_bytes;

  // The data of the named critical option, or nullptr.
  const CertOption* CriticalOption(std::string_view name) const;
  // The algorithm name inside `signature` ("ssh-ed25519", "rsa-sha2-512", ...).
  std::string SignatureAlgorithm() const;
};

// Fills its argument with random bytes or fails.
using RandomFill = std::function<base::Status(std::span<unsigned char>)>;

// Fills its argument from the system's cryptographic random source; never fails.
base::Status SystemRandom(std::span<unsigned char> out);

// Signs `tmpl` with `ca` and returns the certificate as a key. The template's own nonce,
// signature_key, signature and signed_bytes are ignored: the nonce is 32 bytes from
// `random`, the signing key is `ca`'s public key (which must be a plain key) and the
// signature uses `ca`'s default algorithm (Ed25519, ECDSA with its curve's hash, RSA as
// "rsa-sha2-512"). `tmpl.key` must be a plain key. Failures of `random` are returned as
// they come; other failures as "sign certificate: <reason>".
base::Result<PublicKey> SignCertificate(const Certificate& tmpl, const Signer& ca,
                                        const RandomFill& random);

// What the standard check is asked to hold.
struct CertCheck {
  base::Clock::TimePoint now;
  // When not empty, the certificate must name it among its principals.
  std::string principal;
  // Critical options the caller enforces itself; any other one refuses the certificate.
  std::vector<std::string> supported_critical_options;
  // When set, a serial it answers true for is refused.
  std::function<bool(uint64_t serial)> is_revoked;
};

// The standard certificate check, failures in this order:
//   principal missing   "ssh: principal <quoted> not in the certificate's principals"
//   revoked             "ssh: certificate serial <serial> revoked"
//   unsupported option  "ssh: unsupported critical option <quoted> in certificate"
//   before valid-after  "ssh: cert is not yet valid"
//   at or after valid-before (unless kCertForever)  "ssh: cert has expired"
//   signature           "ssh: certificate signature does not verify"
// The signature must verify under signature_key with an accepted algorithm: a CA signature
// made with "ssh-rsa" (SHA-1) does not verify here, as OpenSSH refuses it too. Who the CA
// is, and the certificate type, are the caller's to judge.
base::Status CheckCertificate(const Certificate& cert, const CertCheck& check);

// Whether `peer` (an IPv4 or IPv6 address; IPv4-mapped IPv6 is read as IPv4) lies in the
// "source-address" list: comma-separated addresses and CIDR networks, IPv4 or IPv6. A
// malformed list or peer is an error, never a match.
base::Result<bool> SourceAddressAllows(std::string_view list, std::string_view peer);

// Enforces a certificate's "source-address" critical option for `peer`; no option allows
// every peer. Errors: "certificate source-address: <why the list is malformed>" and
// "source address <address> is not permitted by the certificate".
base::Status CheckSourceAddress(const Certificate& cert, std::string_view peer);

}  // namespace tarno::sshkey
