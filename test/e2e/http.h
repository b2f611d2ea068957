// A minimal HTTP/1.1 client over a plain socket for black-box tests of our server.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::e2e {

struct HttpResponse {
  std::string status_line;  // e.g. "HTTP/1.1 200 OK"
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

// Sends one request with "Connection: close" and "Host: <host>" and reads the whole answer;
// nullopt when the connection fails.
std::optional<HttpResponse> HttpRequest(int port, const std::string& method,
                                        const std::string& path, const std::string& body = "",
                                        const std::string& extra_headers = "",
                                        const std::string& host = "127.0.0.1");

// What a server sent back on one connection of RawExchange.
struct RawResult {
  std::string bytes;    // everything received
  bool closed = false;  // the server ended the connection (end of stream or reset)
};

// Sends `request` byte for byte on a new connection to 127.0.0.1:`port` (from a thread of
// its own, so that a server answering early never blocks the sender), ends the sending
// side afterwards when `half_close`, and reads until the server closes or `within` passes.
// nullopt when the connection cannot be made.
std::optional<RawResult> RawExchange(int port, std::string request, bool half_close,
                                     std::chrono::milliseconds within);

// The responses in `raw`, each delimited by its Content-Length (none counts as an empty
// body); `rest` receives what follows the last whole one.
std::vector<HttpResponse> ParseResponses(std::string_view raw, std::string* rest = nullptr);

}  // namespace tarno::e2e
