// Package sshca: the server's SSH certificate authority and the SSH jump gate's host key.
//
// The CA key certifies guests' SSH host keys and the gate's own host key, so that SSH
// clients and the MCP tools verify them without trusting on first use; its public half is
// what users put in their known-hosts files as a certificate authority. Both keys live in
// files sealed with the server's key-encryption key (package seal). The gate set-up builds
// one CA at start-up, only when the gate is configured, and hands its signers to the API,
// the sync service and the gate.
//
// Thread-safety: New and LoadOrCreate touch files and belong to start-up. A CA is
// immutable afterwards; its signers and SignHostCert may be used from any number of
// threads at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/sshkey/sshkey.h"

namespace tarno::server::sshca {

// The validity of every host certificate this system issues: ten years of 365 days.
inline constexpr base::Duration HostCertTTL = std::chrono::hours(87600);

class CA {
 public:
  // Loads or creates the CA key file, then the gate host key file (LoadOrCreate), with
  // "ssh user CA: <cause>" and "ssh host key: <cause>". When the CA file fails the host
  // key file is not touched. `log` must outlive the call only.
  static base::Result<CA> New(const std::string& ca_path, const std::string& host_key_path,
                              std::string_view kek, base::Logger& log);

  // The CA public key as an authorized_keys line ending in one line break.
  std::string HostCAAuthorizedKey() const;
  // The CA signer: signs the host certificates of guests and of the gate.
  const sshkey::Signer& HostCA() const { return user_ca_; }
  // The gate's own host key.
  const sshkey::Signer& HostKey() const { return host_key_; }

 private:
  CA(sshkey::Signer user_ca, sshkey::Signer host_key)
      : user_ca_(std::move(user_ca)), host_key_(std::move(host_key)) {}
  sshkey::Signer user_ca_;
  sshkey::Signer host_key_;
};

// The key in the file at `path`, or a new Ed25519 key in a new file when there is none.
//
// A missing file is made from a temporary beside it ("<name>.creating-<random>", mode
// 0600), flushed to disk, linked into place (never over a file that appeared meanwhile)
// and flushed into its directory, so a crash leaves either no key file or a whole one.
// A file that begins with "v1:" is opened with `kek`; any other content is taken as a
// plaintext private key (OpenSSH format or unencrypted PEM), accepted once and rewritten
// sealed through "<name>.sealing-<random>", logging "ssh key sealed at rest" with its path.
// Errors name the path, never key material:
//   "read ssh key <quoted>: <cause>", "seal ssh key <quoted>: <cause>", "create ssh key <quoted>: <cause>",
//   "write ssh key <quoted>: <cause>", "sync ssh key <quoted>: <cause>", "close ssh key <quoted>: <cause>",
//   "ssh key <quoted> is sealed and this server cannot open it (key_encryption_key must be the
//    one it was sealed with; the key is NOT regenerated): <cause>",
//   "parse ssh key <quoted>: unusable key material" (also for an empty, garbage or encrypted file),
//   "seal ssh key <quoted>: create temp|chmod temp|write temp|sync temp|close temp|rename: <cause>".
// A file that exists is never replaced by a new key.
base::Result<sshkey::Signer> LoadOrCreate(const std::string& path, std::string_view kek,
                                          base::Logger& log);

// A new Ed25519 key from the system's cryptographic random source: its OpenSSH private-key
// PEM text (no passphrase, empty comment) and a signer read back from that text.
// Failures: "generate ssh key: <cause>", "marshal ssh key: <cause>", "new signer: <cause>".
struct GeneratedKey {
  std::string pem;
  sshkey::Signer signer;
};
base::Result<GeneratedKey> GenerateHostKey();

// An OpenSSH host certificate for `host_pub` signed by `ca`: a serial of 8 random bytes
// (big-endian), `key_id`, `principals`, valid from `now` in whole seconds to that plus
// `ttl`, no critical options and no extensions, a fresh random nonce. Failures of the
// random source and of the signing are returned as they come.
base::Result<sshkey::PublicKey> SignHostCert(const sshkey::Signer& ca,
                                             const sshkey::PublicKey& host_pub,
                                             const std::vector<std::string>& principals,
                                             std::string_view key_id,
                                             base::Clock::TimePoint now, base::Duration ttl);

namespace detail {
// SignHostCert with the random source given; tests make it fail or repeat.
base::Result<sshkey::PublicKey> SignHostCertWith(const sshkey::Signer& ca,
                                                 const sshkey::PublicKey& host_pub,
                                                 const std::vector<std::string>& principals,
                                                 std::string_view key_id,
                                                 base::Clock::TimePoint now, base::Duration ttl,
                                                 const sshkey::RandomFill& random);

// Creates `path` holding `data` (mode 0600) through a flushed temporary and link(), so that
// it never exists half-written and never replaces a file: an existing `path` fails with
// "create ssh key <quoted>: File exists". The temporary is gone on every way out.
base::Status CreateKeyFile(const std::string& path, std::string_view data);
}  // namespace detail

}  // namespace tarno::server::sshca
