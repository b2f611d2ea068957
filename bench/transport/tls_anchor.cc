/*
 * Builds both ends of a TLS connection inside one process and hands them back as byte streams.
 * ConnectTls makes a server and a client context, joins two blocking sockets through a short-lived
 * loopback listener, then runs the two handshakes side by side. Each end then owns its context,
 * socket and SSL object, and turns OpenSSL results into the stream's own results and errors.
 */
#include "bench/transport/tls_anchor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarno::transport::bench {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls anchor: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

class End final : public TlsEnd {
 public:
  End(SSL_CTX* ctx, int fd) : ctx_(ctx), fd_(fd), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1) Die("ssl new");
  }
  ~End() override {
    // SSL_set_fd leaves the descriptor open when the SSL is freed, so it is closed here, last.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    close(fd_);
  }
  SSL* ssl() { return ssl_; }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
    // The _ex calls return 0 on failure, so 0 is the result SSL_get_error needs. Only a received
    // close_notify becomes ErrEOF; a TCP close without one is a read error.
    int err = SSL_get_error(ssl_, 0);
    if (err == SSL_ERROR_ZERO_RETURN) return base::Fail(ErrEOF);
    return base::Failf("tls read: error {}", err);
  }

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
        return base::Failf("tls write: error {}", SSL_get_error(ssl_, 0));
      }
      data.remove_prefix(n);
    }
    return {};
  }

  void CloseWrite() override {
    // The order matters: close_notify must be sent before SHUT_WR bars further sends. SSL_shutdown
    // is called once and doesn't wait for the peer's reply, so this end can still read.
    SSL_shutdown(ssl_);
    shutdown(fd_, SHUT_WR);
  }

 private:
  SSL_CTX* ctx_;
  int fd_;
  SSL* ssl_;
};

SSL_CTX* NewCtx(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) Die("ctx");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") != 1) Die("ciphersuites");
  // No tickets: the client never reads, and nothing but the stream should cross.
  SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

void SetNoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

TlsPair ConnectTls(std::string_view cert_pem, std::string_view key_pem) {
  SSL_CTX* sctx = NewCtx(true);
  // The BIO reads the caller's bytes in place, without a copy.
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  if (cert == nullptr || key == nullptr) Die("certificate or key");
  if (SSL_CTX_use_certificate(sctx, cert) != 1 || SSL_CTX_use_PrivateKey(sctx, key) != 1) {
    Die("use certificate");
  }
  // The context holds its own references by now, so these are dropped.
  X509_free(cert);
  EVP_PKEY_free(key);
  SSL_CTX* cctx = NewCtx(false);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);  // an anchor, not a client of the link

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  // Port 0 lets the kernel choose; getsockname writes the chosen port into sin for the connect
  // below.
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      listen(lfd, 1) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    Die("listen");
  }
  int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The backlog completes this connect before accept4 runs, so one thread can do both.
  if (cfd < 0 || connect(cfd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) Die("connect");
  int sfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (sfd < 0) Die("accept");
  close(lfd);
  SetNoDelay(cfd);
  SetNoDelay(sfd);

  TlsPair p;
  auto client = std::make_unique<End>(cctx, cfd);
  auto server = std::make_unique<End>(sctx, sfd);
  // Each handshake blocks until the other side answers, so the server's needs its own thread. The
  // join must precede the move of server, which the lambda holds by reference.
  std::thread accept([&] {
    if (SSL_accept(server->ssl()) != 1) Die("tls accept");
  });
  if (SSL_connect(client->ssl()) != 1) Die("tls connect");
  accept.join();
  p.client = std::move(client);
  p.server = std::move(server);
  return p;
}

}  // namespace tarno::transport::bench
