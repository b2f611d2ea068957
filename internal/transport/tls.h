// TLS and QUIC settings of both ends of the agent link.
//
// ServerTLS builds the listening end's settings from the server's certificate and key;
// ClientTLS builds the agent's settings around the pinned certificate fingerprint;
// SyncQUICConfig gives the QUIC tuning both ends use. The settings are plain values that
// Listen and Dial (quic.h) take; GnuTLS types stay inside the package.
//
// Thread-safety: the settings are immutable once built and may be shared between threads
// and used by any number of listeners or dials at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarno::transport {

namespace detail {
struct ServerCredentials;  // GnuTLS certificate credentials with the key pair loaded
struct ClientCredentials;  // GnuTLS certificate credentials without any trust anchors
}  // namespace detail

// The listening end: one certificate, the application protocols it accepts (the client must
// offer one of them), TLS 1.3 only, no client certificate requested.
struct ServerTLSConfig {
  std::shared_ptr<const detail::ServerCredentials> credentials;
  std::vector<std::string> alpn;
  // The secret behind the listener's stateless reset tokens. Derived from the private key,
  // so a restarted server resets its predecessor's connections in a way the peers accept:
  // agents then notice the restart at once instead of after the idle time-out.
  std::string reset_secret;
};

// The dialing end: the application protocols it offers (the server must select one), TLS 1.3
// only, no chain or name verification; after the handshake the server's leaf certificate must
// match `pin` (see CheckPin).
struct ClientTLSConfig {
  std::shared_ptr<const detail::ClientCredentials> credentials;
  std::vector<std::string> alpn;
  std::string pin;
};

// QUIC tuning. The flow-control windows and the stream limit are what this end grants its
// peer; they are set explicitly because QUIC's own defaults let nothing flow.
struct QUICConfig {
  std::chrono::nanoseconds keep_alive_period{0};                        // 0: none
  std::chrono::nanoseconds max_idle_timeout{std::chrono::seconds(30)};  // 0: none
  std::chrono::nanoseconds handshake_timeout{std::chrono::seconds(10)}; // 0: none
  // Bytes the peer may send on one stream beyond what our reader has consumed.
  uint64_t stream_receive_window = 8u << 20;
  // Bytes the peer may send on all streams together beyond what our readers have consumed.
  uint64_t connection_receive_window = 16u << 20;
  // Bidirectional streams the peer may have open at once; raised again as they close.
  uint64_t max_incoming_streams = 100;
  // Unsent bytes a stream buffers before Write blocks.
  uint64_t send_buffer = 1u << 20;
  // Handshaken connections a listener holds for Accept before it refuses new ones.
  size_t accept_backlog = 256;
  // Handshakes a listener carries at once. A new one beyond it drops the one that started
  // first: a peer that vanished mid-handshake, or a forged Initial, must not hold a slot
  // until the handshake time-out while real clients are turned away.
  size_t max_handshakes = 1024;
  // Handshakes in progress from which on a listener answers a new client's first Initial
  // with a Retry: only a client that receives at its source address can go on, so forged
  // source addresses cost no connection state. 0: every client is sent a Retry.
  size_t retry_threshold = 128;
};

// The listening end's settings. Fails with the TLS library's error when the texts do not
// parse or the key does not belong to the certificate.
base::Result<ServerTLSConfig> ServerTLS(std::string_view cert_pem, std::string_view key_pem);

// The agent's settings with the pin check.
ClientTLSConfig ClientTLS(std::string pin);

// Keep-alive every 10 s, idle time-out 60 s, every other setting the transport's default.
QUICConfig SyncQUICConfig();

// The server's certificate is not the pinned one: the server's certificate changed, or the
// pin is stale. The dial error Is() this through any wrapping.
inline const base::Error ErrPinMismatch = base::Error::Sentinel("server cert fingerprint mismatch");

// The check that runs once the handshake has completed, given the certificates the server
// presented (DER, leaf first): fails with "server presented no certificate" when there are
// none, with "server cert fingerprint mismatch: got <hex> want <pin>" (Is ErrPinMismatch)
// when the lowercase hex SHA-256 of the leaf differs from `pin` in any character.
base::Status CheckPin(std::span<const std::string_view> chain_der, std::string_view pin);

}  // namespace tarno::transport
