// A minimal HTTP/1.1 client over a plain socket for black-box tests of our server.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tarno::e2e {

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

// Sends one request with "Connection: close" and reads the whole answer; nullopt when the
// connection fails.
std::optional<HttpResponse> HttpRequest(int port, const std::string& method,
                                        const std::string& path, const std::string& body = "",
                                        const std::string& extra_headers = "");

}  // namespace tarno::e2e
