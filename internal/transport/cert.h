// The server's self-signed link certificate and its pin.
//
// The server makes the certificate once (the store keeps it as "server.crt" and
// "server.key"); agents trust it by its fingerprint, the lowercase hex SHA-256 of the
// certificate's DER bytes, which reaches them inside the join blob.
//
// Thread-safety: every function is safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::transport {

struct ServerCert {
  std::string cert_pem;  // one "CERTIFICATE" block
  std::string key_pem;   // one "EC PRIVATE KEY" block (SEC 1)
};

// A new P-256 key from the system's random source and a self-signed certificate for it:
// serial 1, subject and issuer CN=tarno-server, ecdsa-with-SHA256, valid from an hour
// before `now` to the same moment two calendar years later (29 February gives 1 March),
// key usage digitalSignature (critical), extended key usage serverAuth, no other
// extensions. Fails as the crypto library does; nothing partial is returned.
base::Result<ServerCert> GenerateServerCert(std::chrono::system_clock::time_point now);
base::Result<ServerCert> GenerateServerCert();  // at the current time

// The fingerprint of the first PEM block in `pem`, whatever its type: 64 lowercase hex
// characters of the SHA-256 of its bytes. The block is not parsed as a certificate.
// "no PEM block in cert" when there is none.
base::Result<std::string> CertFingerprint(std::string_view pem);

// How long renewal lasts before expiry: 90 × 24 hours.
inline constexpr std::chrono::hours RenewalWindow{90 * 24};

struct RenewalCheck {
  // The certificate's notAfter. The zero time_point (1970-01-01T00:00:00Z) when the first
  // PEM block is missing or is not a certificate; that is how callers tell "unreadable"
  // from a real expiry. A notAfter beyond what a time_point holds is clamped to its range.
  std::chrono::system_clock::time_point expiry;
  // `now` lies strictly after expiry - RenewalWindow; always true when unreadable.
  bool due = true;
};

RenewalCheck CertRenewalDue(std::string_view cert_pem, std::chrono::system_clock::time_point now);

}  // namespace tarno::transport
