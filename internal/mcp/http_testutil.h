// A raw HTTP/1.1 client for tests of the transport on a real server: every byte visible,
// reads with deadlines, so tests can watch events arrive one by one and can leave mid-answer.
//
// Thread-safety: one client per thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace tarno::mcp::testutil {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // de-chunked
  std::string Header(const std::string& lower_name) const;
};

class RawClient {
 public:
  // Connects to "ip:port"; connected() tells whether it worked.
  explicit RawClient(const std::string& addr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(std::string_view data);
  // Sends a POST of `body` to "/mcp" with `headers` (whole lines, each ending "\r\n") and
  // "Connection: close".
  void Post(std::string_view body, std::string_view headers);
  // Waits until the bytes received so far contain `text`; false at the deadline or at the
  // end of the stream.
  bool WaitFor(std::string_view text, std::chrono::milliseconds within);
  // Reads to the end of the stream and parses the answer; status 0 when none came.
  HttpAnswer ReadAll(std::chrono::milliseconds within);
  // Everything received so far.
  const std::string& Received() const { return buf_; }
  void Close();

 private:
  bool ReadMore(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// The answer in `raw` (status line, headers, body with chunked coding undone).
HttpAnswer ParseAnswer(const std::string& raw);

// One exchange: POST `body` with `headers`, the whole answer.
HttpAnswer PostOnce(const std::string& addr, std::string_view body, std::string_view headers);

}  // namespace tarno::mcp::testutil
