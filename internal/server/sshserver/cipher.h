// Packet protection of the binary packet protocol: the plain framing used until the first
// NEWKEYS, chacha20-poly1305@openssh.com and aes256-gcm@openssh.com. Package-private.
//
// A PacketCipher protects one direction of one connection and keeps that direction's
// state (the AES-GCM invocation counter, OpenSSL contexts), so it belongs to the one thread
// that reads, or the one that writes, that direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::server::sshserver {

// The largest packet_length accepted from a peer, at every stage of a connection.
inline constexpr uint32_t kMaxPacketLength = 35000;

inline constexpr std::string_view kChaChaPoly = "chacha20-poly1305@openssh.com";
inline constexpr std::string_view kAesGcm = "aes256-gcm@openssh.com";

// The keys of one direction, as the key exchange derives them. Wiped when destroyed.
struct DirectionKeys {
  std::string cipher;  // kChaChaPoly or kAesGcm
  std::string key;     // 64 bytes for ChaCha20-Poly1305 (K_2 then K_1), 32 for AES-GCM
  std::string iv;      // AES-GCM: the 12-byte initial nonce; unused otherwise
  DirectionKeys() = default;
  DirectionKeys(const DirectionKeys&) = delete;
  DirectionKeys& operator=(const DirectionKeys&) = delete;
  ~DirectionKeys();
};

// Key and IV sizes a cipher takes from the key derivation.
size_t CipherKeySize(std::string_view cipher);
size_t CipherIvSize(std::string_view cipher);

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  // Appends the wire form of a packet carrying `payload`, with sequence number `seq`.
  virtual void Seal(uint32_t seq, std::string_view payload, std::string& out) = 0;

  // packet_length, read from the first four bytes of a packet on the wire.
  virtual uint32_t PacketLength(uint32_t seq, std::string_view first4) = 0;
  // Bytes that follow packet_length + 4 on the wire (the authentication tag).
  virtual size_t TagSize() const = 0;
  // Whether a packet_length is a whole number of cipher blocks as the framing requires.
  virtual bool Aligned(uint32_t packet_length) const = 0;
  // Authenticates and decrypts a whole packet (4 + packet_length + TagSize() bytes) and
  // returns what follows the length: padding_length, payload and padding. Fails with
  // ErrBadPacket when the tag does not verify.
  virtual base::Result<std::string> Open(uint32_t seq, std::string_view packet) = 0;
};

// Every failure to read a packet: a length out of range, a misaligned packet, a tag that
// does not verify, bad padding. The peer is never told which.
inline const base::Error ErrBadPacket = base::Error::Sentinel("ssh: bad packet");

// The framing before the first NEWKEYS: no encryption, no MAC, 8-byte blocks.
std::unique_ptr<PacketCipher> NewPlainCipher();
// A cipher for one direction over `keys`; `sealing` says whether it sends or receives.
base::Result<std::unique_ptr<PacketCipher>> NewPacketCipher(const DirectionKeys& keys,
                                                            bool sealing);

// Checks a packet_length against the limits and the cipher's block size.
base::Status CheckPacketLength(const PacketCipher& c, uint32_t packet_length);
// The payload of a body that Open returned: padding at least 4 bytes, payload at least 1.
base::Result<std::string> Unpad(std::string body);

// One packet from the front of `wire`, for readers of a byte string (the fuzz target and
// tests): its payload and how many bytes it took, or nullopt when `wire` holds only part
// of it. The connection's reader does the same steps over its socket buffer.
struct ParsedPacket {
  std::string payload;
  size_t consumed = 0;
};
base::Result<std::optional<ParsedPacket>> ParsePacket(PacketCipher& c, uint32_t seq,
                                                      std::string_view wire);

}  // namespace tarno::server::sshserver
