/*
 * Keeps a handler's output in memory; Write and Flush both set wrote_, from which status() derives
 * 200 when no status was set.
 */
#include "internal/server/httpserver/recorder.h"

namespace tarno::server::httpserver {

void Recorder::WriteHeader(int status) {
  // 0 means unset, so the first status wins.
  if (status_ == 0) status_ = status;
}

base::Status Recorder::Write(std::string_view data) {
  wrote_ = true;
  body_.append(data);
  return {};
}

base::Status Recorder::Flush() {
  wrote_ = true;
  ++flushes_;
  return {};
}

base::Result<std::unique_ptr<WebSocket>> Recorder::AcceptWebSocket(const Request&) {
  WriteError(*this, 501, "websocket not supported by the recorder");
  return base::Fail(ErrUpgradeRefused);
}

}  // namespace tarno::server::httpserver
