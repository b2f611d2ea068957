/*
 * Frames, encrypts and authenticates SSH packets, and undoes that for incoming ones. Seal pads the
 * payload through Frame, encrypts it in place in the output string and appends a tag where the
 * cipher has one. Reading goes in a fixed order, as ParsePacket shows: PacketLength,
 * CheckPacketLength, wait for the whole packet, Open, Unpad. ChaCha20-Poly1305 takes its nonce
 * from the caller's sequence number, whereas AES-GCM keeps its own counter, so each AES-GCM packet
 * must be sealed or opened exactly once and in order.
 */
#include "internal/server/sshserver/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarno::server::sshserver {

using base::Fail;
using base::Failf;
using base::Result;

DirectionKeys::~DirectionKeys() {
  // OPENSSL_cleanse is used because a plain memset just before destruction may be optimized away.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
}

// An unknown name gets 32 here and 0 from CipherIvSize; NewPacketCipher is what rejects it.
size_t CipherKeySize(std::string_view cipher) { return cipher == kChaChaPoly ? 64 : 32; }
size_t CipherIvSize(std::string_view cipher) { return cipher == kAesGcm ? 12 : 0; }

namespace {

constexpr size_t kTagSize = 16;

[[noreturn]] void Die(const char* what) {
  // OpenSSL failing on a fixed, valid configuration means the process cannot do crypto.
  std::fprintf(stderr, "sshserver: %s failed\n", what);
  std::abort();
}

void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetU32(std::string_view p) {
  // Each byte goes through unsigned char because char may be signed, and 0xff would otherwise
  // widen to 0xffffffff. The caller must supply at least 4 bytes.
  return (uint32_t{static_cast<unsigned char>(p[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(p[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(p[2])} << 8) | static_cast<unsigned char>(p[3]);
}

// Appends packet_length, padding_length, the payload and random padding. `block` is the
// cipher's block size; `aad` says whether the length field stays outside the alignment
// (the AEAD modes) or counts towards it (the plain framing).
size_t Frame(std::string_view payload, size_t block, bool aad, std::string& out) {
  const size_t unpadded = (aad ? 0 : 4) + 1 + payload.size();
  // Padding ends up between 4 and block + 3 bytes, so it fits the single length byte. For a 5-byte
  // payload and block 8, the plain framing has 10 bytes unpadded, pads 6 and gets len 12 (16 with
  // the length field); with aad it has 6, finds 2 too few, pads 10 and gets len 16.
  size_t pad = block - unpadded % block;
  if (pad < 4) pad += block;
  const size_t len = 1 + payload.size() + pad;
  // An offset is returned, not a pointer, since `out` may already hold earlier packets and can
  // move when it grows.
  const size_t start = out.size();
  out.resize(start + 4 + len);
  PutU32(out.data() + start, static_cast<uint32_t>(len));
  out[start + 4] = static_cast<char>(pad);
  std::memcpy(out.data() + start + 5, payload.data(), payload.size());
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + start + 5 + payload.size()),
                 static_cast<int>(pad)) != 1) {
    Die("RAND_bytes");
  }
  return start;
}

class PlainCipher final : public PacketCipher {
 public:
  void Seal(uint32_t, std::string_view payload, std::string& out) override {
    Frame(payload, 8, false, out);
  }
  uint32_t PacketLength(uint32_t, std::string_view first4) override { return GetU32(first4); }
  size_t TagSize() const override { return 0; }
  // The length field counts towards the block here: 12 is aligned because 12 + 4 is 16.
  bool Aligned(uint32_t len) const override { return (len + 4) % 8 == 0; }
  Result<std::string> Open(uint32_t, std::string_view packet) override {
    return std::string(packet.substr(4));
  }
};

// Owns one OpenSSL context; copying is disabled because two owners would free it twice.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (p == nullptr) Die("EVP_CIPHER_CTX_new");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// chacha20-poly1305@openssh.com. The 64 bytes of key are K_2 (payload and Poly1305 key)
// then K_1 (the length field). Both run ChaCha20 with the sequence number as a 64-bit
// big-endian nonce and a 64-bit block counter: block 0 of K_2 yields the Poly1305 key, the
// payload starts at block 1. The tag covers the encrypted length and payload.
class ChaChaPoly final : public PacketCipher {
 public:
  explicit ChaChaPoly(std::string_view key) {
    // The keys are set once here; Crypt later passes only a new IV, and OpenSSL keeps the key
    // already in the context.
    if (EVP_EncryptInit_ex(main_.p, EVP_chacha20(), nullptr, U(key.data()), nullptr) != 1 ||
        EVP_EncryptInit_ex(header_.p, EVP_chacha20(), nullptr, U(key.data() + 32), nullptr) !=
            1) {
      Die("EVP_EncryptInit_ex(chacha20)");
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (mac == nullptr) Die("EVP_MAC_fetch(POLY1305)");
    mac_ = EVP_MAC_CTX_new(mac);
    // The MAC context holds its own reference to the algorithm, so this one can be released at
    // once.
    EVP_MAC_free(mac);
    if (mac_ == nullptr) Die("EVP_MAC_CTX_new");
  }
  ~ChaChaPoly() override { EVP_MAC_CTX_free(mac_); }

  void Seal(uint32_t seq, std::string_view payload, std::string& out) override {
    const size_t start = Frame(payload, 8, true, out);
    char* p = out.data() + start;
    const size_t len = out.size() - start - 4;
    Crypt(header_, 0, seq, p, 4);
    Crypt(main_, 1, seq, p + 4, len);
    out.resize(out.size() + kTagSize);
    // The resize may have moved the string, so the pointer is taken again. The tag comes last
    // because it covers the encrypted bytes.
    p = out.data() + start;
    Tag(seq, std::string_view(p, 4 + len), U(p + 4 + len));
  }

  uint32_t PacketLength(uint32_t seq, std::string_view first4) override {
    char len[4];
    // Decrypts a copy, since Open needs the encrypted length for the tag. No state advances, so
    // the same packet's length can be read again when more bytes arrive.
    std::memcpy(len, first4.data(), 4);
    Crypt(header_, 0, seq, len, 4);
    return GetU32(std::string_view(len, 4));
  }
  size_t TagSize() const override { return kTagSize; }
  bool Aligned(uint32_t len) const override { return len % 8 == 0; }

  Result<std::string> Open(uint32_t seq, std::string_view packet) override {
    // The packet must hold at least the length and the tag, 20 bytes, or this subtraction wraps
    // around.
    const size_t body = packet.size() - 4 - kTagSize;
    unsigned char want[kTagSize];
    Tag(seq, packet.substr(0, 4 + body), want);
    // The tag is compared in constant time and before any payload is decrypted, so altered data
    // never leaves this method.
    if (CRYPTO_memcmp(want, packet.data() + 4 + body, kTagSize) != 0) {
      return Fail(ErrBadPacket);
    }
    std::string plain(packet.substr(4, body));
    Crypt(main_, 1, seq, plain.data(), plain.size());
    return plain;
  }

 private:
  // ChaCha20 over `data` in place from block `counter` with nonce `seq`. OpenSSL's IV is
  // the 64-bit counter (little-endian) followed by the 64-bit nonce.
  static void Crypt(CipherCtx& ctx, uint64_t counter, uint64_t seq, char* data, size_t n) {
    unsigned char iv[16];
    // For counter 1 and sequence number 7 the IV is 01, fourteen zero bytes, then 07. ChaCha20
    // XORs a key stream, so the encrypt calls serve for decryption as well.
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(counter >> (8 * i));
    for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
    int outl = 0;
    if (EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(ctx.p, U(data), &outl, U(data), static_cast<int>(n)) != 1) {
      Die("chacha20");
    }
  }

  void Tag(uint32_t seq, std::string_view data, unsigned char* out) {
    char key[64] = {};
    // Encrypting zeros yields the key stream itself; the first 32 bytes of block 0 become the
    // one-time Poly1305 key.
    Crypt(main_, 0, seq, key, sizeof key);
    size_t outl = 0;
    if (EVP_MAC_init(mac_, U(key), 32, nullptr) != 1 ||
        EVP_MAC_update(mac_, U(data.data()), data.size()) != 1 ||
        EVP_MAC_final(mac_, out, &outl, kTagSize) != 1) {
      Die("poly1305");
    }
    OPENSSL_cleanse(key, sizeof key);
  }

  CipherCtx main_, header_;
  EVP_MAC_CTX* mac_ = nullptr;
};

// aes256-gcm@openssh.com: the length is additional data in clear, the nonce is a 4-byte
// fixed part and a 64-bit invocation counter that grows by one per packet.
class AesGcm final : public PacketCipher {
 public:
  AesGcm(std::string_view key, std::string_view iv, bool sealing) {
    std::memcpy(iv_, iv.data(), sizeof iv_);
    const int ok = sealing ? EVP_EncryptInit_ex(ctx_.p, EVP_aes_256_gcm(), nullptr,
                                                U(key.data()), nullptr)
                           : EVP_DecryptInit_ex(ctx_.p, EVP_aes_256_gcm(), nullptr,
                                                U(key.data()), nullptr);
    if (ok != 1) Die("EVP_CipherInit_ex(aes-256-gcm)");
  }
  ~AesGcm() override { OPENSSL_cleanse(iv_, sizeof iv_); }

  void Seal(uint32_t, std::string_view payload, std::string& out) override {
    const size_t start = Frame(payload, 16, true, out);
    const size_t len = out.size() - start - 4;
    out.resize(out.size() + kTagSize);
    char* p = out.data() + start;
    int outl = 0;
    // Only the nonce changes per packet. The call without an output buffer feeds the 4 length
    // bytes as additional data, and the tag can be fetched only after the final call.
    if (EVP_EncryptInit_ex(ctx_.p, nullptr, nullptr, nullptr, iv_) != 1 ||
        EVP_EncryptUpdate(ctx_.p, nullptr, &outl, U(p), 4) != 1 ||
        EVP_EncryptUpdate(ctx_.p, U(p + 4), &outl, U(p + 4), static_cast<int>(len)) != 1 ||
        EVP_EncryptFinal_ex(ctx_.p, U(p + 4 + len), &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.p, EVP_CTRL_GCM_GET_TAG, kTagSize, p + 4 + len) != 1) {
      Die("aes-256-gcm seal");
    }
    NextIv();
  }

  uint32_t PacketLength(uint32_t, std::string_view first4) override { return GetU32(first4); }
  size_t TagSize() const override { return kTagSize; }
  bool Aligned(uint32_t len) const override { return len % 16 == 0; }

  Result<std::string> Open(uint32_t, std::string_view packet) override {
    const size_t body = packet.size() - 4 - kTagSize;
    std::string plain(body, '\0');
    char tag[kTagSize];
    std::memcpy(tag, packet.data() + 4 + body, kTagSize);
    int outl = 0;
    if (EVP_DecryptInit_ex(ctx_.p, nullptr, nullptr, nullptr, iv_) != 1 ||
        EVP_DecryptUpdate(ctx_.p, nullptr, &outl, U(packet.data()), 4) != 1 ||
        EVP_DecryptUpdate(ctx_.p, U(plain.data()), &outl, U(packet.data() + 4),
                          static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.p, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) {
      Die("aes-256-gcm open");
    }
    // Advances before the tag is verified, so the counter moves for a refused packet too.
    NextIv();
    if (EVP_DecryptFinal_ex(ctx_.p, U(plain.data()) + body, &outl) != 1) {
      // GCM has already written decrypted bytes before the tag check, so they are wiped when it
      // fails.
      OPENSSL_cleanse(plain.data(), plain.size());
      return Fail(ErrBadPacket);
    }
    return plain;
  }

 private:
  void NextIv() {
    // Adds one to bytes 4 to 11 as a big-endian number, going on to the next byte only after a
    // wrap: an ending of 00 ff becomes 01 00. The first 4 bytes never change.
    for (int i = 11; i >= 4; --i) {
      if (++iv_[i] != 0) break;
    }
  }

  CipherCtx ctx_;
  unsigned char iv_[12];
};

}  // namespace

std::unique_ptr<PacketCipher> NewPlainCipher() { return std::make_unique<PlainCipher>(); }

Result<std::unique_ptr<PacketCipher>> NewPacketCipher(const DirectionKeys& keys, bool sealing) {
  // The constructors read fixed amounts from key and iv without checking, so wrong sizes must be
  // stopped here.
  if (keys.key.size() != CipherKeySize(keys.cipher) ||
      keys.iv.size() != CipherIvSize(keys.cipher)) {
    return Failf("cipher {}: wrong key size", keys.cipher);
  }
  if (keys.cipher == kChaChaPoly) return std::make_unique<ChaChaPoly>(keys.key);
  if (keys.cipher == kAesGcm) return std::make_unique<AesGcm>(keys.key, keys.iv, sealing);
  return Failf("cipher {} is not supported", keys.cipher);
}

base::Status CheckPacketLength(const PacketCipher& c, uint32_t len) {
  // The minimum of 5 is the padding_length byte plus 4 bytes of padding. It also ensures that
  // Unpad gets a body whose first byte exists.
  if (len < 5 || len > kMaxPacketLength || !c.Aligned(len)) return Fail(ErrBadPacket);
  return {};
}

Result<std::string> Unpad(std::string body) {
  const size_t pad = static_cast<unsigned char>(body[0]);
  // The 2 stands for the padding_length byte and one byte of payload. In an 8-byte body, padding
  // of 4 leaves 3 payload bytes, while 7 is refused because 9 exceeds 8.
  if (pad < 4 || pad + 2 > body.size()) return Fail(ErrBadPacket);
  body.resize(body.size() - pad);
  body.erase(0, 1);
  return body;
}

Result<std::optional<ParsedPacket>> ParsePacket(PacketCipher& c, uint32_t seq,
                                                std::string_view wire) {
  if (wire.size() < 4) return std::nullopt;
  const uint32_t len = c.PacketLength(seq, wire.substr(0, 4));
  // Checked before waiting for the rest, so a bad length fails after 4 bytes instead of asking for
  // data that may never come.
  if (auto st = CheckPacketLength(c, len); !st) return Fail(st.error());
  const size_t need = 4 + size_t{len} + c.TagSize();
  // Returns before Open, so the AES-GCM counter has not moved and the caller can retry with more
  // bytes and the same `seq`. For ChaCha20-Poly1305 with len 24, `need` is 4 + 24 + 16 = 44.
  if (wire.size() < need) return std::nullopt;
  auto body = c.Open(seq, wire.substr(0, need));
  if (!body) return Fail(body.error());
  auto payload = Unpad(std::move(*body));
  if (!payload) return Fail(payload.error());
  return ParsedPacket{std::move(*payload), need};
}

}  // namespace tarno::server::sshserver
