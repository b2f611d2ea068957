// The agent's enrollment call: one POST of "/api/v1/enroll" to the server's HTTP address.
//
// The request carries the join blob's one-time token and what the server records about the
// host; a 201 answer gives the host id, its credential and the suggested guest subnet. The
// client speaks only http and https, follows no redirect (the token goes to the address in
// the blob and nowhere else), bounds the whole call by a time-out and reads at most
// Options::max_body bytes of the answer.
//
// Thread-safety: a Client is immutable; Enroll may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::agent::enrollclient {

// The server answered 403: the token matches none, is used or has expired.
inline const base::Error ErrTokenRejected =
    base::Error::Sentinel("enroll token rejected: already used or expired");

struct Request {
  std::string Token;
  std::string Name;
  std::string OS;
  std::string Arch;
  std::string Provisioner;
  std::optional<std::string> BridgeCIDR;  // the key is left out when absent
};

struct Response {
  std::string HostID;
  std::string Credential;
  std::string BridgeCIDR;
};

struct Options {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // the whole call
  size_t max_body = 64 * 1024;  // a larger answer fails instead of growing without end
};

class Client {
 public:
  // `base_url` is the blob's HTTP URL, without a trailing "/".
  static Client New(std::string base_url, Options options = {});

  // Errors:
  //   "enroll request: <cause>"           the request could not be built or sent, a
  //                                       transport failure, time-out or `ctx` ended
  //   "read enroll response: <cause>"     the answer broke off or exceeded max_body
  //   "parse enroll response: <cause>"    a 201 whose body is not the expected JSON object
  //   ErrTokenRejected                    403
  //   "enroll failed (HTTP N): <body>"    any other status, with the whole body
  base::Result<Response> Enroll(const base::Context& ctx, const Request& req) const;

 private:
  Client(std::string base_url, Options options)
      : base_url_(std::move(base_url)), options_(options) {}
  std::string base_url_;
  Options options_;
};

}  // namespace tarno::agent::enrollclient
