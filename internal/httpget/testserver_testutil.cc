/*
 * Runs a loopback server in which one acceptor thread starts a handler thread for each connection.
 * A handler reads the request, records it, copies the reply set for its path and writes that out
 * with the cuts, stalls and pauses it asks for. Routes, records, sent counts, resume flags and the
 * socket and thread lists are shared under mu_, and cv_ is notified after the changes that waiters
 * look for. Shutdown sets stopping_ and shuts the sockets down, so that threads blocked in a wait
 * or a socket call return and can be joined.
 */
#include "internal/httpget/testserver_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tarno::httpget::testutil {

// A self-signed certificate for 127.0.0.1 and the server context holding it.
struct TestServer::Tls {
  SSL_CTX* ctx = nullptr;
  Tls() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject, together with signing by its own key, makes the certificate
    // self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // Clients match an IP address in a URL against a subject alternative name of type IP.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    // The signature covers the fields and the extension set above, so it has to come last.
    X509_sign(x, key, EVP_sha256());
    ctx = SSL_CTX_new(TLS_server_method());
    if (key == nullptr || ctx == nullptr || SSL_CTX_use_certificate(ctx, x) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      std::fprintf(stderr, "testserver: cannot make a TLS context\n");
      std::abort();
    }
    // The context holds its own references to the certificate and the key; only the local ones are
    // dropped here.
    X509_free(x);
    EVP_PKEY_free(key);
  }
  ~Tls() { SSL_CTX_free(ctx); }
};

// One connection, plain or TLS.
struct TestServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  // The descriptor is not closed here: Serve owns that step, under mu_.
  ~Conn() { SSL_free(ssl); }
  ssize_t Recv(char* buf, size_t n) {
    if (ssl == nullptr) return ::recv(fd, buf, n, 0);
    const int r = SSL_read(ssl, buf, static_cast<int>(n));
    // Callers test only for a result of 0 or less, so TLS errors and a TLS close both become -1.
    return r > 0 ? r : -1;
  }
  ssize_t Send(const char* buf, size_t n) {
    // Without MSG_NOSIGNAL, writing to a client that has left would raise SIGPIPE instead of
    // returning an error.
    if (ssl == nullptr) return ::send(fd, buf, n, MSG_NOSIGNAL);
    const int r = SSL_write(ssl, buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  }
};

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

Reply Reply::Body(int status, std::string body) {
  Reply r;
  r.status = status;
  // Copies of a Reply share this string, so Serve can copy a route under the lock without copying
  // the body.
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

Reply Reply::Redirect(std::string location, int status) {
  Reply r = Body(status, "moved\n");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

TestServer::TestServer(Options options) {
  if (options.tls) {
    // TLS writes go through write(2), which raises SIGPIPE when the client has left; our
    // programs ignore it too.
    std::signal(SIGPIPE, SIG_IGN);
    tls_ = std::make_unique<Tls>();
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one; getsockname then writes the chosen port back into
  // addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("testserver: listen on 127.0.0.1");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket and, through Serve, tls_.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  // No new handler can start now; those running see stopping_ or a shut-down socket.
  std::vector<std::thread> handlers;
  {
    // The threads are joined without mu_ held, because each handler needs it at its end to remove
    // its descriptor.
    std::lock_guard lk(mu_);
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
  ::close(listen_fd_);
}

void TestServer::Route(const std::string& path, Reply reply) {
  std::lock_guard lk(mu_);
  // An answer already under way keeps the copy Serve took.
  routes_[path] = std::move(reply);
}

void TestServer::Resume(const std::string& path) {
  {
    std::lock_guard lk(mu_);
    resumed_[path] = true;
  }
  cv_.notify_all();
}

std::string TestServer::URL(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

int TestServer::Requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  if (path.empty()) return static_cast<int>(seen_.size());
  // The query is left out: "/a?x=1" counts for "/a". Without a "?" find gives npos and substr
  // keeps the whole target.
  return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const SeenRequest& r) {
    return r.target.substr(0, r.target.find('?')) == path;
  }));
}

std::vector<SeenRequest> TestServer::Seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

bool TestServer::WaitRequests(const std::string& path, int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // The condition is checked before the first sleep, so requests that arrived before the call
  // count too.
  return cv_.wait_for(lk, limit, [&] {
    int count = 0;
    for (const SeenRequest& r : seen_) count += r.target.substr(0, r.target.find('?')) == path;
    return count >= n;
  });
}

// The count adds up over all answers to `path`: two answers of 5 bytes satisfy a wait for 10.
bool TestServer::WaitSent(const std::string& path, uint64_t bytes, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    auto it = sent_.find(path);
    return it != sent_.end() && it->second >= bytes;
  });
}

void TestServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The destructor's shutdown of the listening socket makes accept4 fail with another error,
      // which ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lk(mu_);
    // The destructor sets stopping_ and walks conns_ under this same lock, so a new connection is
    // either listed in time to be shut down there or closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    handlers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestServer::Serve(int fd) {
  Conn c;
  c.fd = fd;
  std::string in;
  char buf[65536];
  size_t head_end = std::string::npos;
  bool ok = true;
  if (tls_) {
    c.ssl = SSL_new(tls_->ctx);
    ok = c.ssl != nullptr && SSL_set_fd(c.ssl, fd) == 1 && SSL_accept(c.ssl) == 1;
  }
  // The head may arrive in several reads, and the last one may already carry the start of the
  // body.
  while (ok && (head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = c.Recv(buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  if (head_end != std::string::npos) {
    SeenRequest req;
    std::string_view head(in.data(), head_end);
    const size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    // With fewer than two spaces method and target stay empty, and the request is still recorded.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
      const size_t e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      const size_t colon = h.find(':');
      if (colon != std::string_view::npos) {
        req.headers[Lower(Trim(h.substr(0, colon)))] = std::string(Trim(h.substr(colon + 1)));
      }
    }
    size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      want = std::strtoull(it->second.c_str(), nullptr, 10);
    }
    // Skips the 4 bytes of the blank-line marker and keeps body bytes already read. If the client
    // leaves early, the shorter body is recorded.
    req.body = in.substr(head_end + 4);
    while (req.body.size() < want) {
      const ssize_t n = c.Recv(buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    const std::string path = req.target.substr(0, req.target.find('?'));
    Reply reply = Reply::Body(404, "not found\n");
    {
      // Recorded before it is answered, so WaitRequests can return while the answer is still
      // paused or stalled.
      std::lock_guard lk(mu_);
      if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
      seen_.push_back(std::move(req));
    }
    cv_.notify_all();
    Answer(c, path, reply);
    if (c.ssl != nullptr) SSL_shutdown(c.ssl);
  }
  // Removal and close share one lock: once closed, the number can be reused, and the destructor
  // must not shut down an unrelated descriptor.
  std::lock_guard lk(mu_);
  conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
  ::close(fd);
}

void TestServer::Answer(Conn& c, const std::string& path, const Reply& reply) {
  const std::string& body = *reply.body;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status,
                                 ReasonPhrase(reply.status));
  if (reply.content_length) head += fmt::format("Content-Length: {}\r\n", body.size());
  for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
  head += "\r\n";
  if (!SendAll(c, head)) return;

  uint64_t limit = body.size();
  // The smaller limit applies: a 10-byte body with a cut at 4 and a stall at 6 sends 4 bytes. The
  // announced length stays 10.
  if (reply.cut_after) limit = std::min<uint64_t>(limit, *reply.cut_after);
  if (reply.stall_after) limit = std::min<uint64_t>(limit, *reply.stall_after);
  const uint64_t piece = reply.throttle_bytes > 0 ? reply.throttle_bytes : uint64_t{1} << 20;
  uint64_t off = 0;
  bool paused = false;
  while (off < limit) {
    if (reply.pause_after && !paused && off >= *reply.pause_after) {
      paused = true;
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || resumed_[path]; });
      if (stopping_) return;
    }
    uint64_t n = std::min(piece, limit - off);
    // Shortens the piece so that it ends exactly at the pause. With 10 bytes, a pause after 4 and
    // pieces of 3, the sends are 3, 1, the wait, then 3 and 3. A pause at or beyond `limit` is not
    // reached.
    if (reply.pause_after && !paused) n = std::min(n, *reply.pause_after - off);
    if (!SendAll(c, std::string_view(body).substr(off, n))) return;
    off += n;
    AddSent(path, n);
    if (reply.throttle_bytes > 0 && reply.throttle_pause.count() > 0 && off < limit) {
      std::unique_lock lk(mu_);
      // Sleeps for the pause between pieces; true means the server is stopping, which cuts the
      // sleep short.
      if (cv_.wait_for(lk, reply.throttle_pause, [&] { return stopping_; })) return;
    }
  }
  // When both are set the cut wins, and the connection closes instead of being held.
  if (reply.stall_after && !reply.cut_after) Hold(c);
}

bool TestServer::SendAll(Conn& c, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = c.Send(data.data(), data.size());
    if (n <= 0) return false;  // the client left
    // A send may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Keeps the connection open until the client closes it or the server stops (which shuts
// the socket down).
void TestServer::Hold(Conn& c) {
  char buf[4096];
  while (c.Recv(buf, sizeof buf) > 0) {
  }
}

// Runs after a piece has been handed to the connection, so the count does not show that the client
// has read it.
void TestServer::AddSent(const std::string& path, uint64_t n) {
  {
    std::lock_guard lk(mu_);
    sent_[path] += n;
  }
  cv_.notify_all();
}

}  // namespace tarno::httpget::testutil
