/*
 * Speaks just enough HTTP/1.1 over an IPv4 socket to post a body and take the answer apart. The
 * constructor connects, Post writes through Send, and WaitFor and ReadAll both pull bytes through
 * ReadMore into one buffer that is never consumed. ReadAll hands that whole buffer to ParseAnswer,
 * so its result also covers what an earlier WaitFor read. PostOnce runs the sequence on a fresh
 * client.
 */
#include "internal/mcp/http_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tarno::mcp::testutil {

std::string HttpAnswer::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

RawClient::RawClient(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  const std::string host = addr.substr(0, colon);
  const int port = std::atoi(addr.substr(colon + 1).c_str());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    fd_ = fd;
  } else {
    ::close(fd);
  }
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::Send(std::string_view data) {
  while (fd_ >= 0 && !data.empty()) {
    // Loops because send may take just part of the data. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void RawClient::Post(std::string_view body, std::string_view headers) {
  std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  req += headers;
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  Send(req);
}

bool RawClient::ReadMore(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[16384];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // Zero is the peer's orderly close and a negative value an error; both set eof_, so later calls
  // return at once. A timeout above leaves eof_ false, and a later call can go on reading.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool RawClient::WaitFor(std::string_view text, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // Searches the whole buffer each time, so text split over two reads is found, and text already
  // received succeeds without reading.
  while (buf_.find(text) == std::string::npos) {
    if (!ReadMore(deadline)) return false;
  }
  return true;
}

HttpAnswer RawClient::ReadAll(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (ReadMore(deadline)) {
  }
  return ParseAnswer(buf_);
}

namespace {

// For "5\r\nhello\r\n0\r\n\r\n", size is 5, "hello" is appended and 7 bytes (data plus CRLF) are
// dropped; the 0 chunk then ends the loop. An answer cut off inside a chunk keeps the part that
// came.
std::string Dechunk(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    const size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) break;
    const size_t size = std::strtoul(std::string(in.substr(0, eol)).c_str(), nullptr, 16);
    if (size == 0) break;
    in.remove_prefix(eol + 2);
    out.append(in.substr(0, size));
    in.remove_prefix(std::min(in.size(), size + 2));
  }
  return out;
}

}  // namespace

HttpAnswer ParseAnswer(const std::string& raw) {
  HttpAnswer a;
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  const size_t line_end = raw.find("\r\n");
  const std::string status_line = raw.substr(0, line_end);
  a.status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
  size_t pos = line_end + 2;
  // head_end is where the last header line's CRLF starts, so that line is still found whole and
  // pos then lands past head_end. A repeated header keeps its last value.
  while (pos < head_end) {
    const size_t e = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, e - pos);
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    a.headers[name] = value;
    pos = e + 2;
  }
  const std::string body = raw.substr(head_end + 4);
  a.body = a.Header("transfer-encoding") == "chunked" ? Dechunk(body) : body;
  return a;
}

HttpAnswer PostOnce(const std::string& addr, std::string_view body, std::string_view headers) {
  RawClient c(addr);
  c.Post(body, headers);
  return c.ReadAll(std::chrono::seconds(10));
}

}  // namespace tarno::mcp::testutil
