/*
 * Sends single HTTP requests that carry the jar's cookies and folds each answer's Set-Cookie
 * headers back into the jar, so a sign-in lasts from call to call. Follow is a loop of GETs
 * through Go, so a cookie set by one redirect is already sent on the next hop.
 */
#include "test/e2e/browser.h"

namespace tarno::e2e {

namespace {

struct Target {
  int port = 0;
  std::string host, path;
};

Target Split(const std::string& url) {
  Target t;
  std::string rest = url.substr(url.find("://") + 3);
  size_t slash = rest.find('/');
  t.host = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  t.port = std::stoi(t.host.substr(t.host.rfind(':') + 1));
  return t;
}

std::string Trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::optional<HttpResponse> Browser::Go(const std::string& method, const std::string& url,
                                        const std::string& body, const std::string& extra) {
  Target t = Split(url);
  std::string cookies;
  // The whole jar goes out in name order; path and Secure are kept for tests to inspect and do not
  // filter here.
  for (const auto& [name, c] : jar_) cookies += (cookies.empty() ? "" : "; ") + name + "=" + c.value;
  std::string headers = extra;
  if (!cookies.empty()) headers += "Cookie: " + cookies + "\r\n";
  auto r = HttpRequest(t.port, method, t.path, body, headers, t.host);
  // A failed request leaves the jar and last_location_ as they were.
  if (!r) return r;
  for (auto [it, end] = r->headers.equal_range("set-cookie"); it != end; ++it) {
    const std::string& sc = it->second;
    BrowserCookie c;
    c.set_cookie = sc;
    size_t semi = sc.find(';');
    std::string pair = sc.substr(0, semi);
    std::string name = pair.substr(0, pair.find('='));
    c.value = pair.substr(pair.find('=') + 1);
    std::string attrs = semi == std::string::npos ? "" : sc.substr(semi + 1);
    // Each pass takes one attribute off the front: " Path=/; HttpOnly" yields Path with "/", then
    // HttpOnly with an empty value. Names match in exact case.
    while (!attrs.empty()) {
      size_t next = attrs.find(';');
      std::string a = Trim(attrs.substr(0, next));
      attrs = next == std::string::npos ? "" : attrs.substr(next + 1);
      std::string key = a.substr(0, a.find('='));
      std::string val = a.find('=') == std::string::npos ? "" : a.substr(a.find('=') + 1);
      if (key == "HttpOnly") c.http_only = true;
      if (key == "Secure") c.secure = true;
      if (key == "Path") c.path = val;
      if (key == "SameSite") c.same_site = val;
      if (key == "Max-Age") c.max_age = val;
    }
    if (c.max_age == "0") {
      jar_.erase(name);
    } else {
      jar_[name] = c;
    }
  }
  last_location_ = r->Header("location");
  return r;
}

std::optional<HttpResponse> Browser::Follow(std::string url) {
  std::string origin = url.substr(0, url.find('/', url.find("://") + 3));
  // If the tenth GET still answers with a redirect, the result is nullopt.
  for (int hop = 0; hop < 10; ++hop) {
    auto r = Go("GET", url);
    if (!r || r->status < 300 || r->status > 399) return r;
    std::string loc = r->Header("location");
    // A path-only Location is resolved against the origin of the hop that sent it, so origin is
    // recomputed after each redirect.
    if (loc.starts_with("/")) loc = origin + loc;
    origin = loc.substr(0, loc.find('/', loc.find("://") + 3));
    url = loc;
  }
  return std::nullopt;
}

}  // namespace tarno::e2e
