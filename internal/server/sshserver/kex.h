// The key exchange's pieces: algorithm names, negotiation, curve25519-sha256 (RFC 8731)
// with its exchange hash, and the key derivation of RFC 4253 section 7.2. Package-private.
//
// Pure functions and a move-only ephemeral key; any thread. The shared secret, the keys
// and the session id pass through here: nothing in this file logs, and errors never carry
// key bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/sshserver/cipher.h"
#include "internal/server/sshserver/messages.h"

namespace tarno::server::sshserver {

inline constexpr std::string_view kKexCurve25519 = "curve25519-sha256";
inline constexpr std::string_view kHostKeyCertEd25519 = "ssh-ed25519-cert-v01@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kExtInfoClient = "ext-info-c";
// The user-key signature algorithms this server verifies, as EXT_INFO announces them.
inline constexpr std::string_view kServerSigAlgs =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "rsa-sha2-512,rsa-sha2-256";

bool HasName(const std::vector<std::string>& list, std::string_view name);

// What a key exchange settled on.
struct Algorithms {
  std::string kex;
  std::string host_key;
  std::string cipher_c2s;
  std::string cipher_s2c;
};

// For each list, the client's first name that the server offers too (RFC 4253 section
// 7.1). Compression must be "none"; the MAC lists are not consulted, since every cipher
// here carries its own authentication. Fails with "ssh: no common <what> algorithm".
base::Result<Algorithms> Negotiate(const KexInit& client, const KexInit& server);

// Whether the sender of `peer` guessed the algorithms of `ours` right for a packet sent
// after KEXINIT with first_kex_packet_follows (RFC 4253 section 7).
bool GuessedRight(const KexInit& client, const KexInit& server);

// An ephemeral X25519 key of one exchange.
class X25519Key {
 public:
  static base::Result<X25519Key> Generate();
  X25519Key(X25519Key&&) noexcept = default;
  X25519Key& operator=(X25519Key&&) noexcept = default;
  ~X25519Key();

  // The 32-byte public value.
  const std::string& Public() const { return public_; }
  // The shared secret with a peer's 32-byte public value, refusing a wrong size and the
  // all-zero result of a low-order point: "ssh: bad curve25519 public key".
  base::Result<std::string> Shared(std::string_view peer_public) const;

 private:
  struct Free {
    void operator()(void* p) const;
  };
  X25519Key() = default;
  std::unique_ptr<void, Free> pkey_;  // EVP_PKEY, kept out of this header
  std::string public_;
};

// The shared secret K as the exchange hash and the derivation take it: an SSH mpint of
// the 32 bytes read as a big-endian number. Wipe it after use.
std::string EncodeSharedSecret(std::string_view raw);

// H = SHA-256 over V_C, V_S, I_C, I_S, K_S, Q_C, Q_S (each an SSH string) and K (mpint,
// already encoded).
std::string ExchangeHash(std::string_view v_c, std::string_view v_s, std::string_view i_c,
                         std::string_view i_s, std::string_view k_s, std::string_view q_c,
                         std::string_view q_s, std::string_view k_encoded);

// The keys of one direction: the IV from `iv_letter` ('A' client to server, 'B' server to
// client) and the key from `iv_letter` + 2 ('C' or 'D'), each extended as needed.
void DeriveKeys(std::string_view k_encoded, std::string_view h, std::string_view session_id,
                char iv_letter, DirectionKeys& out);

}  // namespace tarno::server::sshserver
