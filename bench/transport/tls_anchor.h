// The anchor the QUIC figures are measured against: TLS 1.3 over TCP on loopback with
// OpenSSL, the same key type (ECDSA P-256, the link's own certificate) and the same cipher
// (AES-128-GCM) as the link, both ends in this process on blocking sockets.
//
// Thread-safety: one thread at a time per end (an OpenSSL connection is not shared).
#pragma once

#include <memory>
#include <string_view>

#include "internal/transport/io.h"

namespace tarno::transport::bench {

// One end of a TLS connection as the framing's byte stream.
class TlsEnd : public Reader, public Writer {
 public:
  ~TlsEnd() override = default;
  // Sends close_notify and shuts the socket's sending side: the peer reads ErrEOF.
  virtual void CloseWrite() = 0;
};

struct TlsPair {
  std::unique_ptr<TlsEnd> client, server;
};

// Connects a client to a server over 127.0.0.1 and completes the handshake; `cert_pem` and
// `key_pem` are the server's. Exits the program on failure (a benchmark has no caller to
// report to).
TlsPair ConnectTls(std::string_view cert_pem, std::string_view key_pem);

}  // namespace tarno::transport::bench
