/*
 * Talks HTTP/1.1 to a loopback port over blocking sockets and turns the bytes that come back into
 * HttpResponse values. HttpRequest does the whole round in one call: it builds the request, reads
 * until the stream ends and parses what came as a single answer. RawExchange instead sends the
 * caller's bytes unchanged and returns the reply unparsed, for ParseResponses to split. Both
 * parsers store header names in lower case, which Header relies on.
 */
#include "test/e2e/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace tarno::e2e {

// Expects the name already in lower case. An absent header and an empty one both give "", and of a
// repeated one a single value comes back.
std::string HttpResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

std::optional<HttpResponse> HttpRequest(int port, const std::string& method,
                                        const std::string& path, const std::string& body,
                                        const std::string& extra_headers,
                                        const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return std::nullopt;
  }
  // "Connection: close" matters because the read loop below stops only at end of stream or on an
  // error. Each line in extra_headers must bring its own CRLF.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" +
                    extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += n;
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, n);
  }
  close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpResponse r;
  size_t line_end = raw.find("\r\n");
  std::string status_line = raw.substr(0, line_end);
  r.status_line = status_line;
  // For "HTTP/1.1 200 OK" atoi gets "200 OK" and stops at the space, giving 200.
  r.status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
  size_t pos = line_end + 2;
  // head_end is where the last header line's own CRLF starts, so that line is still found; pos
  // then becomes head_end + 2 and the loop ends.
  while (pos < head_end) {
    size_t e = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, e - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace(name, value);
    pos = e + 2;
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

namespace {

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::optional<RawResult> RawExchange(int port, std::string request, bool half_close,
                                     std::chrono::milliseconds within) {
  int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  std::thread sender([fd, &request, half_close] {
    for (size_t off = 0; off < request.size();) {
      ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed: what it answered is still there to read
      off += static_cast<size_t>(n);
    }
    if (half_close) shutdown(fd, SHUT_WR);
  });
  RawResult out;
  auto deadline = std::chrono::steady_clock::now() + within;
  char buf[65536];
  for (;;) {
    // The time left is worked out anew on each pass, so a server that trickles bytes cannot
    // stretch the exchange beyond `within`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  // Ends a sender still blocked on a server that stopped reading.
  shutdown(fd, SHUT_RDWR);
  // The join comes before close so that the sender never uses a descriptor number that was already
  // given away, and before the return because the thread holds a reference to request.
  sender.join();
  close(fd);
  return out;
}

std::vector<HttpResponse> ParseResponses(std::string_view raw, std::string* rest) {
  std::vector<HttpResponse> out;
  for (;;) {
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string_view::npos) break;
    HttpResponse r;
    size_t line_end = raw.find("\r\n");
    r.status_line = std::string(raw.substr(0, line_end));
    size_t sp = r.status_line.find(' ');
    r.status = sp == std::string::npos ? 0 : std::atoi(r.status_line.c_str() + sp + 1);
    for (size_t pos = line_end + 2; pos < head_end;) {
      size_t e = raw.find("\r\n", pos);
      std::string_view line = raw.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace(Lower(std::string(line.substr(0, colon))), value);
      pos = e + 2;
    }
    size_t length = static_cast<size_t>(std::atoll(r.Header("content-length").c_str()));
    // A body still short of its length stops the loop with raw unmoved, so rest gets the head as
    // well. The subtraction cannot wrap, since the four bytes ending the head were found.
    if (raw.size() - head_end - 4 < length) break;
    r.body = std::string(raw.substr(head_end + 4, length));
    raw.remove_prefix(head_end + 4 + length);
    out.push_back(std::move(r));
  }
  if (rest) *rest = std::string(raw);
  return out;
}

}  // namespace tarno::e2e
