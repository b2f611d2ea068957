// The state a browser sign-in carries through the provider, and the diagnosis of a
// callback that does not match the sign-in it claims to finish. Internal to package api.
//
// A state is 32 lowercase hex characters, optionally followed by "." and the unpadded
// base64url of the origin the browser started at ("https://console.example:8443"). An
// origin read back from a state is sanitized again, so a state never carries anything but
// a clean origin.
//
// Thread-safety: pure functions; a stateRejection is plain data.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "internal/server/httpserver/request.h"

namespace tarno::server::api {

// n random bytes as 2n lowercase hex characters, from `random_hex`.
std::string randomHex(const std::function<std::string(size_t)>& random_hex, size_t n);

// randomHex(16), then "." and the unpadded base64url of `origin` when it is not empty.
std::string newState(const std::function<std::string(size_t)>& random_hex, std::string_view origin);

// "scheme://host[:port]" when `text` is at most 200 bytes, parses as an http or https URL
// with a host and nothing else (no user information, path, query or fragment), and its
// host holds only ASCII letters, digits, ".", "-", ":", "[" and "]"; "" otherwise.
std::string sanitizeOrigin(std::string_view text);

// The sanitized origin after the first "." of `state`; "" when there is none.
std::string stateOrigin(std::string_view state);

// The host (with its port) of `origin` in lower case; "" when it does not parse.
std::string originHost(std::string_view origin);

// "https" for a request over TLS, else "http", then "://" and the Host as received.
std::string requestOrigin(const httpserver::Request& r);

// Why a callback was refused: "no_state_param", "wrong_origin", "no_state_cookie",
// "state_mismatch" or "no_verifier_cookie".
struct stateRejection {
  std::string reason;
  std::string browsing;  // the origin the sign-in started at; only for "wrong_origin"
  std::string console;   // public_url without trailing "/"

  // One WARN record "oauth callback rejected" with reason (and got_host, want_host).
  void log(base::Logger& logger) const;
  // The sentence the browser is answered with (status 400).
  std::string message() const;
};

}  // namespace tarno::server::api
