// How the release client reaches the network: one GET with a cap on the body it reads.
//
// HTTPFetcher (http_fetcher.h) is the real one; tests hand the Client a fake.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpget/httpget.h"

namespace tarno::server::release {

// The identity of a URL that cannot be made into a request at all (the HTTP client's).
inline const base::Error& ErrInvalidURL = httpget::ErrInvalidURL;

struct Response {
  long status = 0;         // HTTP status of the final response, after redirects
  std::string body;        // at most the max_body bytes asked for
  bool truncated = false;  // the body went on past max_body; the rest was not read
};

// Thread-safety: implementations must allow concurrent Get calls.
class Fetcher {
 public:
  virtual ~Fetcher() = default;

  // GETs `url`, reading at most `max_body` bytes of the response body. Fails with an error
  // that Is(ErrInvalidURL) when `url` cannot be made into a request; any other failure
  // (connecting, TLS, a refused redirect, the time-out, `ctx` ending) is the transport's,
  // and one caused by `ctx` Is() its Err().
  virtual base::Result<Response> Get(const base::Context& ctx, const std::string& url,
                                     size_t max_body) = 0;
};

}  // namespace tarno::server::release
