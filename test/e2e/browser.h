// A browser for black-box tests of the sign-in: it keeps cookies with their attributes,
// sends them back to the address they came from, follows redirects by hand (one hop per
// call, so tests see every answer) and sets Host to the address it talks to.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "test/e2e/http.h"

namespace tarno::e2e {

struct BrowserCookie {
  std::string value;
  std::string set_cookie;  // the whole Set-Cookie value last received
  bool http_only = false, secure = false;
  std::string path, same_site, max_age;
};

class Browser {
 public:
  // One request to `url` ("http://127.0.0.1:PORT/path?query"); the answer's cookies are
  // stored (Max-Age=0 removes one). `extra` are more header lines ("Name: value\r\n").
  std::optional<HttpResponse> Go(const std::string& method, const std::string& url,
                                 const std::string& body = "", const std::string& extra = "");
  // GETs `url` and follows redirects until an answer that is none (at most 10 hops).
  std::optional<HttpResponse> Follow(std::string url);

  std::map<std::string, BrowserCookie>& jar() { return jar_; }
  // The URL of the last redirect followed or answered ("" when none).
  const std::string& last_location() const { return last_location_; }

 private:
  std::map<std::string, BrowserCookie> jar_;  // one site: the tests' loopback addresses
  std::string last_location_;
};

}  // namespace tarno::e2e
