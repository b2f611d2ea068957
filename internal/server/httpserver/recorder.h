// An in-memory ResponseWriter for tests of handlers: records the status, the headers and
// the body, and counts flushes. AcceptWebSocket always refuses (501).
//
// Thread-safety: none; one handler at a time.
#pragma once

#include <string>

#include "internal/server/httpserver/response.h"

namespace tarno::server::httpserver {

class Recorder final : public ResponseWriter {
 public:
  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  bool CanStream() const override { return false; }
  base::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(const Request& r) override;

  // 200 when the handler wrote without setting one, 0 when it did nothing.
  int status() const { return status_ ? status_ : (wrote_ ? 200 : 0); }
  const Header& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  Header headers_;
  int status_ = 0;
  bool wrote_ = false;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace tarno::server::httpserver
