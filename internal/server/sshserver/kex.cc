/*
 * Holds the computations of the SSH key exchange, apart from any reading or writing of messages.
 * Negotiate settles the algorithms from both KEXINITs, and X25519Key makes the ephemeral key and
 * the raw shared secret. EncodeSharedSecret puts that secret in wire form, and this same encoding
 * must go into both ExchangeHash and DeriveKeys, or the two sides end up with different keys.
 * DeriveKeys then fills the IV and key for one direction.
 */
#include "internal/server/sshserver/kex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/sshkey/wire.h"

namespace tarno::server::sshserver {

using base::Fail;
using base::Failf;
using base::Result;

bool HasName(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

namespace {

// Names that only signal a capability and are never chosen.
bool IsMarker(std::string_view name) {
  // A marker stands in the same list as real algorithms, so without this test one named by both
  // sides could be chosen as the key exchange.
  return name == kStrictKexClient || name == kStrictKexServer || name == kExtInfoClient ||
         name == "ext-info-s";
}

// The client's order decides. If the client lists A, B and the server B, A, the result is A. An
// empty list on either side gives the error.
Result<std::string> Choose(const std::vector<std::string>& client,
                           const std::vector<std::string>& server, std::string_view what) {
  for (const auto& name : client) {
    if (!IsMarker(name) && HasName(server, name)) return name;
  }
  return Failf("ssh: no common {} algorithm", what);
}

}  // namespace

Result<Algorithms> Negotiate(const KexInit& client, const KexInit& server) {
  Algorithms a;
  auto kex = Choose(client.kex, server.kex, "key exchange");
  if (!kex) return Fail(kex.error());
  a.kex = *kex;
  auto host_key = Choose(client.host_key, server.host_key, "host key");
  if (!host_key) return Fail(host_key.error());
  a.host_key = *host_key;
  auto c2s = Choose(client.enc_c2s, server.enc_c2s, "client to server cipher");
  if (!c2s) return Fail(c2s.error());
  a.cipher_c2s = *c2s;
  auto s2c = Choose(client.enc_s2c, server.enc_s2c, "server to client cipher");
  if (!s2c) return Fail(s2c.error());
  a.cipher_s2c = *s2c;
  // "none" is the only compression accepted, so the client must offer it in both directions.
  if (!HasName(client.comp_c2s, "none") || !HasName(client.comp_s2c, "none")) {
    return Fail("ssh: no common compression algorithm");
  }
  return a;
}

// A guessed first key exchange packet counts only if both sides put the same key exchange and the
// same host key algorithm first. The tests for empty lists must precede the indexing.
bool GuessedRight(const KexInit& client, const KexInit& server) {
  return !client.kex.empty() && !server.kex.empty() && client.kex[0] == server.kex[0] &&
         !client.host_key.empty() && !server.host_key.empty() &&
         client.host_key[0] == server.host_key[0];
}

void X25519Key::Free::operator()(void* p) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); }

X25519Key::~X25519Key() = default;

Result<X25519Key> X25519Key::Generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (pkey == nullptr) return Fail("ssh: generate curve25519 key failed");
  X25519Key k;
  // Ownership passes to k at once, so the failure return below frees the key.
  k.pkey_.reset(pkey);
  k.public_.resize(32);
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(k.public_.data()),
                                  &len) != 1 ||
      len != 32) {
    return Fail("ssh: read curve25519 public key failed");
  }
  return k;
}

Result<std::string> X25519Key::Shared(std::string_view peer_public) const {
  if (peer_public.size() != 32) return Fail("ssh: bad curve25519 public key");
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(peer_public.data()), 32);
  if (peer == nullptr) return Fail("ssh: bad curve25519 public key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(pkey_.get()), nullptr);
  std::string secret(32, '\0');
  size_t len = 32;
  // The chain stops at the first failure, a null context included, and the outcome is kept in `ok`
  // so that both objects are freed on every path.
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(secret.data()), &len) ==
                      1 &&
                  len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  // OpenSSL refuses the all-zero result of a low-order point itself; check anyway, since
  // accepting it would let a peer fix the shared secret.
  const bool zero = std::all_of(secret.begin(), secret.end(), [](char c) { return c == 0; });
  if (!ok || zero) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return Fail("ssh: bad curve25519 public key");
  }
  return secret;
}

std::string EncodeSharedSecret(std::string_view raw) {
  sshkey::WireWriter w;
  // An mpint has no needless leading zeros and gets a zero byte in front when its top bit is set:
  // a secret starting with 0x80 takes 33 bytes after the length.
  w.Mpint(raw);
  return w.Take();
}

std::string ExchangeHash(std::string_view v_c, std::string_view v_s, std::string_view i_c,
                         std::string_view i_s, std::string_view k_s, std::string_view q_c,
                         std::string_view q_s, std::string_view k_encoded) {
  sshkey::WireWriter w;
  // The order is fixed by the protocol. Each string carries its length, while k_encoded goes in
  // raw because it already has one.
  for (std::string_view s : {v_c, v_s, i_c, i_s, k_s, q_c, q_s}) w.String(s);
  w.Raw(k_encoded);
  std::string data = w.Take();
  std::string h = base::Sha256(data);
  // The buffer contains the shared secret, so it is wiped before its memory is released.
  OPENSSL_cleanse(data.data(), data.size());
  return h;
}

namespace {

// HASH(K || H || letter || session_id), extended by HASH(K || H || K1 || ...) to `size`.
std::string DeriveOne(std::string_view k, std::string_view h, char letter,
                      std::string_view session_id, size_t size) {
  std::string input;
  input.append(k).append(h).push_back(letter);
  input.append(session_id);
  std::string out = base::Sha256(input);
  // A digest gives 32 bytes: a 12-byte IV is cut from the first, while a 64-byte key takes one
  // more round. Extension rounds hash all output so far, without the letter and session id.
  while (out.size() < size) {
    input.assign(k).append(h).append(out);
    out += base::Sha256(input);
  }
  OPENSSL_cleanse(input.data(), input.size());
  // Shrinking a string leaves the old bytes in its buffer, so the surplus key material is wiped
  // before the resize.
  OPENSSL_cleanse(out.data() + size, out.size() - size);
  out.resize(size);
  return out;
}

}  // namespace

void DeriveKeys(std::string_view k_encoded, std::string_view h, std::string_view session_id,
                char iv_letter, DirectionKeys& out) {
  // out.cipher must be set before the call, since it gives both sizes. A cipher with no IV gets an
  // empty one.
  const size_t iv_size = CipherIvSize(out.cipher);
  out.iv = iv_size == 0 ? std::string() : DeriveOne(k_encoded, h, iv_letter, session_id, iv_size);
  // The key's letter lies two after the IV's: 'A' gives 'C' for client to server, 'B' gives 'D'
  // for the other way.
  out.key = DeriveOne(k_encoded, h, static_cast<char>(iv_letter + 2), session_id,
                      CipherKeySize(out.cipher));
}

}  // namespace tarno::server::sshserver
