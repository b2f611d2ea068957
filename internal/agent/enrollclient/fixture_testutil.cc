/*
 * A small HTTP server for the tests, with one thread that takes one connection at a time. Serve
 * accepts and Handle reads a single request, records it, then sends the current answer or, after
 * Hang, waits for the destructor. The mutex guards the answer, the recorded requests and the stop
 * flag, which the test's thread and the server's share.
 */
#include "internal/agent/enrollclient/fixture_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace tarno::agent::enrollclient::testutil {

EnrollServer::EnrollServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one; getsockname below reads it back for the URL.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  url_ = fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port));
  // Started last, because Serve uses the listening socket at once.
  thread_ = std::thread([this] { Serve(); });
}

EnrollServer::~EnrollServer() {
  {
    // Setting the flag under the lock keeps a hung Handle from missing the wake-up between its
    // check and its sleep.
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown makes a blocked accept4 fail, which ends Serve. Joining before the close keeps
  // the thread from using a closed descriptor.
  thread_.join();
  ::close(listen_fd_);
}

void EnrollServer::Answer(int status, std::string body, std::string content_type) {
  std::lock_guard l(mu_);
  // Undoes Hang for later requests; one already waiting is held until the destructor runs.
  hang_ = false;
  status_ = status;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
}

void EnrollServer::Hang() {
  std::lock_guard l(mu_);
  hang_ = true;
}

std::vector<SeenRequest> EnrollServer::Requests() {
  std::lock_guard l(mu_);
  return seen_;
}

void EnrollServer::Serve() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Handle(fd);
    ::close(fd);
  }
}

void EnrollServer::Handle(int fd) {
  std::string in;
  char buf[4096];
  size_t header_end;
  while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A connection that ends before its headers are complete is not recorded.
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  SeenRequest req;
  std::string head = in.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  req.method = first.substr(0, first.find(' '));
  // Takes what lies between the first and last space: in "POST /api/v1/enroll HTTP/1.1" these are
  // at 4 and 19, giving 14 characters from position 5.
  req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.headers[name] = value;
  }
  size_t want = req.headers.contains("content-length")
                    ? std::strtoul(req.headers["content-length"].c_str(), nullptr, 10)
                    : 0;
  // Reading the headers may have taken in part of the body; the loop fetches the rest.
  req.body = in.substr(header_end + 4);
  while (req.body.size() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }

  std::unique_lock l(mu_);
  // Recorded before the answer goes out, so a client that has its reply finds its request in
  // Requests.
  seen_.push_back(req);
  if (hang_) {
    // The wait releases the mutex, so Requests and the destructor can still take it.
    cv_.wait(l, [&] { return stopping_; });
    return;
  }
  std::string out = fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status_, content_type_, body_.size(), body_);
  // The answer is already copied into `out`, so the lock need not be held during the send.
  l.unlock();
  for (size_t off = 0; off < out.size();) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

std::string EnrolledBody(const std::string& host_id, const std::string& credential,
                         const std::string& bridge_cidr) {
  // Doubled braces are fmt's escape for literal ones. The values go in unescaped, so they must not
  // contain quotes or backslashes.
  return fmt::format(
      R"({{"bridge_cidr":"{}","credential":"{}","host_id":"{}","server_cert_sha256":"{}"}})",
      bridge_cidr, credential, host_id, std::string(64, '0'));
}

}  // namespace tarno::agent::enrollclient::testutil
