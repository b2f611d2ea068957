// GnuTLS sessions for QUIC connections, built from the settings of tls.h. Internal to the
// package: only the connection code includes this header.
//
// Thread-safety: a session belongs to one connection and is used under that connection's
// lock; the credentials it refers to are shared read-only.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/transport/tls.h"

namespace tarno::transport::detail {

// The credentials and the parsed cipher priorities every session of one side shares: a
// session parsing its own priorities would hold a copy of several KiB for as long as it
// lives, once per connection.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  ~Credentials();
};

// Distinct types so that one side's credentials never configure the other's sessions.
struct ServerCredentials : Credentials {};
struct ClientCredentials : Credentials {};

// Ties a session to its QUIC connection. The session's user pointer is `conn_ref`, which
// the ngtcp2 crypto helper reads; its user_data points back here, where the client's
// certificate check finds the pin. Lives as long as the session; not movable.
struct SessionLink {
  SessionLink();
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_conn* conn = nullptr;              // set once the connection exists
  std::string pin;                          // client only
  std::optional<base::Error> verify_error;  // why the certificate check refused the server
};

// A GnuTLS session configured for QUIC on the given side. The caller owns it
// (gnutls_deinit) and must keep `link` alive as long as the session.
base::Result<gnutls_session_t> NewServerSession(const ServerTLSConfig& cfg, SessionLink* link);
base::Result<gnutls_session_t> NewClientSession(const ClientTLSConfig& cfg, SessionLink* link);

// The DER certificates the peer presented, leaf first; views into the session.
std::vector<std::string_view> PeerChain(gnutls_session_t s);

// The negotiated application protocol, or empty.
std::string SelectedALPN(gnutls_session_t s);

}  // namespace tarno::transport::detail
