/*
 * Builds the state string that a sign-in sends through the provider, and later decides whether a
 * callback carrying such a string belongs to the sign-in this browser has in progress.
 * diagnoseCallback compares the state parameter with the state cookie; only when that cookie is
 * missing does it turn to the origin embedded in the state, then to the request's own origin, to
 * tell a wrong address from a lost cookie. Its result holds either the verifier or a
 * stateRejection, whose log and message render the same reason for the operator and the browser.
 */
#include "internal/server/api/signin_state.h"

#include "internal/base/encoding.h"
#include "internal/base/url.h"
#include "internal/server/api/signin.h"
#include "internal/server/httpserver/cookie.h"

namespace tarno::server::api {

namespace {

constexpr size_t kMaxOriginBytes = 200;

bool OriginHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == ':' || c == '[' || c == ']';
}

// Changes ASCII letters only; other bytes pass through unchanged.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string randomHex(const std::function<std::string(size_t)>& random_hex, size_t n) {
  return random_hex(n);
}

std::string newState(const std::function<std::string(size_t)>& random_hex, std::string_view origin) {
  std::string state = randomHex(random_hex, 16);
  // Hex digits contain no ".", so the first dot in a state is always this separator. Without an
  // origin no dot is added, and stateOrigin then yields "".
  if (!origin.empty()) {
    state += "." + base::Base64Encode(origin, base::Base64Variant::kUrlUnpadded);
  }
  return state;
}

std::string sanitizeOrigin(std::string_view text) {
  if (text.size() > kMaxOriginBytes) return "";
  auto u = base::ParseURL(text);
  if (!u) return "";
  if (u->scheme != "http" && u->scheme != "https") return "";
  if (u->host.empty() || !u->path.empty() || !u->raw_query.empty() || !u->fragment.empty() ||
      u->has_userinfo || !u->opaque.empty()) {
    return "";
  }
  for (char c : u->host) {
    if (!OriginHostChar(c)) return "";
  }
  return u->scheme + "://" + u->host;
}

std::string stateOrigin(std::string_view state) {
  const size_t dot = state.find('.');
  if (dot == std::string_view::npos) return "";
  auto raw = base::Base64Decode(state.substr(dot + 1), base::Base64Variant::kUrlUnpadded);
  if (!raw) return "";
  // The state arrives in the query string, so the decoded text is checked like any other outside
  // input before it reaches a message or a log record.
  return sanitizeOrigin(*raw);
}

// No default port is filled in, so "cp.example.test:443" and "cp.example.test" compare as
// different hosts.
std::string originHost(std::string_view origin) {
  auto u = base::ParseURL(origin);
  if (!u) return "";
  return Lower(u->host);
}

std::string requestOrigin(const httpserver::Request& r) {
  return std::string(r.TLS() ? "https" : "http") + "://" + r.Host();
}

void stateRejection::log(base::Logger& logger) const {
  if (reason == "wrong_origin") {
    logger.Warn("oauth callback rejected", {{"reason", reason},
                                            {"got_host", originHost(browsing)},
                                            {"want_host", originHost(console)}});
  } else {
    logger.Warn("oauth callback rejected", {{"reason", reason}});
  }
}

std::string stateRejection::message() const {
  const std::string& c = console;
  if (reason == "wrong_origin") {
    return "this sign-in cannot be completed from here: it started at " + browsing +
           ", but the console is served at " + c +
           ", so the cookie holding the sign-in was set for the address you were browsing and "
           "was never sent to the one the identity provider returned you to. Open " +
           c + " and sign in there.";
  }
  if (reason == "no_state_param") {
    return "/auth/callback is where an identity provider returns a browser at the end of a "
           "sign-in, not a page to open: this request carried no sign-in to finish. Open " +
           c + " and sign in from there.";
  }
  if (reason == "state_mismatch") {
    return "this callback belongs to a sign-in that is no longer the one in progress: the state "
           "it carries is not the state this browser last started with, which is what a stale "
           "tab, a reloaded callback, or a second sign-in started meanwhile looks like. Sign in "
           "again from a fresh tab at " +
           c + ".";
  }
  if (reason == "no_state_cookie") {
    return "this sign-in cannot be completed: the cookie set when it started did not come back, "
           "so nothing here can match this callback to the flow it belongs to. A sign-in left "
           "unfinished for more than ten minutes expires, and a browser that blocks cookies for "
           "this site cannot complete one at all. Open the console at exactly " +
           c + " and sign in again from a fresh tab.";
  }
  // Reached for "no_verifier_cookie" and for any reason not matched above, so a new reason needs
  // its own branch before this point.
  return "this sign-in cannot be completed: the browser returned the sign-in but not the PKCE "
         "verifier cookie that goes with it, so the authorization code cannot be exchanged. Sign "
         "in again from a fresh tab at " +
         c + ".";
}

authFlow::Diagnosis authFlow::diagnoseCallback(const httpserver::Request& r) const {
  Diagnosis d;
  const std::string con = console();
  const std::string state = r.QueryValue("state").value_or("");
  auto reject = [&](std::string reason, std::string browsing = "") {
    d.rejection = stateRejection{std::move(reason), std::move(browsing), con};
    return d;
  };
  if (state.empty()) return reject("no_state_param");
  const auto cookie = httpserver::CookieValue(r.Headers(), kStateCookie);
  if (!cookie || cookie->empty()) {
    std::string browsing = stateOrigin(state);
    // The state's origin comes first because it names where the sign-in began; the request's own
    // origin serves states that carry none or an unusable one.
    if (browsing.empty()) browsing = sanitizeOrigin(requestOrigin(r));
    // Only hosts are compared, so a difference in scheme alone ends as "no_state_cookie".
    if (!browsing.empty() && originHost(browsing) != originHost(con)) {
      return reject("wrong_origin", browsing);
    }
    return reject("no_state_cookie");
  }
  // The whole value must match, including any origin suffix, not just the random part.
  if (*cookie != state) return reject("state_mismatch");
  const auto verifier = httpserver::CookieValue(r.Headers(), kVerifierCookie);
  if (!verifier || verifier->empty()) return reject("no_verifier_cookie");
  d.verifier = *verifier;
  return d;
}

}  // namespace tarno::server::api
