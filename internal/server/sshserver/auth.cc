/*
 * Ties the algorithm name in a public key request to the key type its blob must hold and the
 * signature algorithm that must go with it. One constant table drives both lookups by name, so a
 * name missing there is refused by RequestKey and has no signature algorithm. RequestAlgorithmFor
 * goes the other way, from key to name, without consulting the table.
 */
#include "internal/server/sshserver/auth.h"

#include "internal/base/quote.h"

namespace tarno::server::sshserver {

using base::Fail;
using base::Failf;
using base::Result;

namespace {

// A certificate row signs with the algorithm of the plain key, so its sig has no certificate
// suffix.
struct AlgorithmSpec {
  std::string_view name;      // in the request
  std::string_view key_type;  // of the blob
  std::string_view sig;       // inside the signature
};

// The "ssh-rsa" names (SHA-1 signatures) are absent on purpose.
constexpr AlgorithmSpec kAlgorithms[] = {
    {"ssh-ed25519", "ssh-ed25519", "ssh-ed25519"},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
    {"rsa-sha2-256", "ssh-rsa", "rsa-sha2-256"},
    {"rsa-sha2-512", "ssh-rsa", "rsa-sha2-512"},
    {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
     "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
     "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521-cert-v01@openssh.com",
     "ecdsa-sha2-nistp521"},
    {"rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-256"},
    {"rsa-sha2-512-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-512"},
};

const AlgorithmSpec* Lookup(std::string_view name) {
  for (const auto& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace

Result<sshkey::PublicKey> RequestKey(std::string_view algorithm, std::string_view blob) {
  const AlgorithmSpec* spec = Lookup(algorithm);
  if (spec == nullptr) {
    return Failf("ssh: public key algorithm {} is not accepted", base::Quote(algorithm));
  }
  auto key = sshkey::ParsePublicKey(blob);
  if (!key) return Fail(base::Error::Wrap("ssh: public key", key.error()));
  // An "ssh-rsa" key passes under "rsa-sha2-256" or "rsa-sha2-512" but is refused under
  // "ssh-ed25519".
  if (key->Type() != spec->key_type) return Fail("ssh: public key does not match its algorithm");
  return key;
}

std::string_view SignatureAlgorithmFor(std::string_view algorithm) {
  const AlgorithmSpec* spec = Lookup(algorithm);
  // An unknown name gives an empty view; otherwise the view points at a string literal and stays
  // valid.
  return spec == nullptr ? std::string_view() : spec->sig;
}

std::string RequestAlgorithmFor(const sshkey::PublicKey& key) {
  // An RSA key's type is not a name in kAlgorithms, so sending it unchanged would make RequestKey
  // refuse the request.
  if (key.Type() == "ssh-rsa") return "rsa-sha2-512";
  if (key.Type() == "ssh-rsa-cert-v01@openssh.com") return "rsa-sha2-512-cert-v01@openssh.com";
  return std::string(key.Type());
}

}  // namespace tarno::server::sshserver
