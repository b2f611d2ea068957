#include "internal/transport/tls.h"

#include "internal/base/crypto.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "internal/transport/framing.h"
#include "internal/transport/tls_session.h"

namespace tarno::transport {

namespace detail {

namespace {

// TLS 1.3 only, and only the cipher suites QUIC can protect packets with.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

base::Error TLSError(std::string_view doing, int rv) {
  return base::Error(fmt::format("{}: {}", doing, gnutls_strerror(rv)));
}

std::vector<gnutls_datum_t> ALPNList(const std::vector<std::string>& alpn) {
  std::vector<gnutls_datum_t> out;
  for (const auto& p : alpn) {
    out.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                   static_cast<unsigned>(p.size())});
  }
  return out;
}

// A client that offers none of our protocols, or no ALPN at all, is refused before the
// handshake goes further. GnuTLS refuses the first case itself but lets the second through.
int ServerHelloHook(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t sel;
  if (gnutls_alpn_get_selected_protocol(s, &sel) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// Runs when the server's Certificate and CertificateVerify have been processed; refusing here
// fails the handshake before the client sends its Finished, so the server never completes it.
int ClientVerify(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* link = static_cast<SessionLink*>(ref->user_data);
  auto chain = PeerChain(s);
  if (auto st = CheckPin(chain, link->pin); !st) {
    link->verify_error = st.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// The priorities the sessions of one set of credentials share (each connection keeps the
// credentials until its session is deinitialised).
int InitPriority(gnutls_priority_t* out) { return gnutls_priority_init(out, kPriority, nullptr); }

base::Result<gnutls_session_t> NewSession(unsigned flags, const Credentials& creds,
                                          const std::vector<std::string>& alpn,
                                          SessionLink* link, bool server) {
  gnutls_session_t s = nullptr;
  // No tickets: every connection makes a full handshake, so the pin is always checked.
  if (int rv = gnutls_init(&s, flags | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA);
      rv != 0) {
    return base::Fail(TLSError("tls session", rv));
  }
  auto fail = [&](std::string_view doing, int rv) {
    gnutls_deinit(s);
    return base::Fail(TLSError(doing, rv));
  };
  if (int rv = gnutls_priority_set(s, creds.priority); rv != 0) {
    return fail("tls priority", rv);
  }
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                  : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return fail("tls quic set-up", GNUTLS_E_INTERNAL_ERROR);
  gnutls_session_set_ptr(s, &link->conn_ref);
  if (rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds.cred); rv != 0) {
    return fail("tls credentials", rv);
  }
  auto list = ALPNList(alpn);
  unsigned alpn_flags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  if (rv = gnutls_alpn_set_protocols(s, list.data(), list.size(), alpn_flags); rv != 0) {
    return fail("tls alpn", rv);
  }
  return s;
}

}  // namespace

SessionLink::SessionLink() {
  conn_ref.user_data = this;
  conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<SessionLink*>(ref->user_data)->conn;
  };
}

Credentials::~Credentials() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (priority) gnutls_priority_deinit(priority);
}

base::Result<gnutls_session_t> NewServerSession(const ServerTLSConfig& cfg, SessionLink* link) {
  if (!cfg.credentials) return base::Fail("tls: server settings without a certificate");
  auto s = NewSession(GNUTLS_SERVER, *cfg.credentials, cfg.alpn, link, true);
  if (!s) return s;
  gnutls_handshake_set_hook_function(*s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     ServerHelloHook);
  gnutls_certificate_server_set_request(*s, GNUTLS_CERT_IGNORE);
  return s;
}

base::Result<gnutls_session_t> NewClientSession(const ClientTLSConfig& cfg, SessionLink* link) {
  if (!cfg.credentials) return base::Fail("tls: client settings not made by ClientTLS");
  link->pin = cfg.pin;
  auto s = NewSession(GNUTLS_CLIENT, *cfg.credentials, cfg.alpn, link, false);
  if (!s) return s;
  // No trust anchors and no name: the chain is not verified, only the pin.
  gnutls_session_set_verify_function(*s, ClientVerify);
  return s;
}

std::vector<std::string_view> PeerChain(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  std::vector<std::string_view> out;
  for (unsigned i = 0; certs != nullptr && i < n; ++i) {
    out.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  }
  return out;
}

std::string SelectedALPN(gnutls_session_t s) {
  gnutls_datum_t sel;
  if (gnutls_alpn_get_selected_protocol(s, &sel) != 0) return {};
  return std::string(reinterpret_cast<const char*>(sel.data), sel.size);
}

}  // namespace detail

base::Result<ServerTLSConfig> ServerTLS(std::string_view cert_pem, std::string_view key_pem) {
  auto creds = std::make_shared<detail::ServerCredentials>();
  if (int rv = gnutls_certificate_allocate_credentials(&creds->cred); rv != 0) {
    return base::Fail(detail::TLSError("tls credentials", rv));
  }
  if (int rv = detail::InitPriority(&creds->priority); rv != 0) {
    return base::Fail(detail::TLSError("tls priority", rv));
  }
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())),
                      static_cast<unsigned>(cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                     static_cast<unsigned>(key_pem.size())};
  // Also checks that the key belongs to the certificate.
  if (int rv = gnutls_certificate_set_x509_key_mem2(creds->cred, &cert, &key,
                                                    GNUTLS_X509_FMT_PEM, nullptr, 0);
      rv < 0) {
    return base::Fail(detail::TLSError("load certificate and key", rv));
  }
  return ServerTLSConfig{std::move(creds), {std::string(ALPN)},
                         base::HmacSha256(key_pem, "tarno quic stateless reset secret")};
}

ClientTLSConfig ClientTLS(std::string pin) {
  auto creds = std::make_shared<detail::ClientCredentials>();
  // Allocation fails only without memory; a config without credentials fails the dial.
  if (gnutls_certificate_allocate_credentials(&creds->cred) != 0 ||
      detail::InitPriority(&creds->priority) != 0) {
    creds.reset();
  }
  return ClientTLSConfig{std::move(creds), {std::string(ALPN)}, std::move(pin)};
}

QUICConfig SyncQUICConfig() {
  QUICConfig c;
  c.keep_alive_period = SyncKeepAlivePeriod;
  c.max_idle_timeout = SyncMaxIdleTimeout;
  return c;
}

base::Status CheckPin(std::span<const std::string_view> chain_der, std::string_view pin) {
  if (chain_der.empty()) return base::Fail("server presented no certificate");
  unsigned char digest[32];
  const auto& leaf = chain_der.front();
  gnutls_hash_fast(GNUTLS_DIG_SHA256, leaf.data(), leaf.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string got;
  for (unsigned char b : digest) {
    got.push_back(kHex[b >> 4]);
    got.push_back(kHex[b & 15]);
  }
  if (got != pin) {
    return base::Fail(ErrPinMismatch.Rephrased(
        fmt::format("server cert fingerprint mismatch: got {} want {}", got, pin)));
  }
  return {};
}

}  // namespace tarno::transport
