// A browser-like WebSocket client for black-box tests of the console: it connects to the
// server's HTTP listener on 127.0.0.1, sends the upgrade with the ticket in the query and
// (optionally) a browser's Origin, writes binary or text messages and reads messages and
// the close with deadlines.
//
// Thread-safety: one thread uses a client at a time, except that Send may run while another
// thread is blocked in Read (the two directions are independent).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "test/e2e/http.h"

namespace tarno::e2e {

// How a console session ended, as the client saw it.
struct WsClose {
  int code = 0;  // 0: the connection ended without a close frame
  std::string reason;
};

// One message, or the end.
struct WsRead {
  std::string data;
  bool binary = true;
  std::optional<WsClose> closed;  // set: no message, the session is over
};

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` and upgrades `target` with Host "127.0.0.1:<port>" and,
  // when not empty, `origin`. A refused upgrade gives an error whose text holds the
  // answer's status line; `refusal`, when given, receives the answer itself.
  static base::Result<std::unique_ptr<WsClient>> Dial(int port, const std::string& target,
                                                      const std::string& origin,
                                                      HttpResponse* refusal = nullptr,
                                                      std::chrono::milliseconds within =
                                                          std::chrono::seconds(20));
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends one message (binary unless `text`).
  base::Status Send(std::string_view data, bool text = false);

  // The next message, or the close (answered, as a browser does) once the server sent it;
  // an error at the deadline or when the connection failed otherwise.
  base::Result<WsRead> Read(std::chrono::milliseconds within);

  // Reads messages until `n` bytes have come in all (appended to `got`), each message's
  // size checked against `max_message`; an error names what went wrong (a close, a text
  // message, a message too large, the deadline of one read).
  base::Status ReadBytes(size_t n, std::string& got, size_t max_message,
                         std::chrono::milliseconds per_read);

  // Reads until `want` is among what arrived (appended to `got`).
  base::Status ReadUntil(std::string_view want, std::string& got,
                         std::chrono::milliseconds within);

  // Reads (and drops) messages until the close; the close, or an error.
  base::Result<WsClose> ReadClose(std::chrono::milliseconds within, std::string* got = nullptr);

  // Starts the close handshake with code 1000 and waits for the answer.
  base::Status Close();

  // Stops reading from the connection (what the server sends then waits in the sockets'
  // buffers, as for a browser tab that reads nothing), or starts again.
  void Pause(bool paused);

  // Ends the TCP connection at once, without a close frame.
  void Drop();

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarno::e2e
