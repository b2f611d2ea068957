// The project's one HTTP client, over libcurl.
//
// Every outgoing HTTP request of both programs goes through here: the release manifest
// poller, enrollment, base-image downloads, and next the sign-in client, the self-update and
// the bootstrap. The rules that keep tenant- and network-supplied URLs harmless live in this
// one place:
//   - only http and https are spoken, on redirects too (at most Request::max_redirects);
//   - TLS is checked against the system's roots, host name included;
//   - one time-out bounds the whole request (connection, head and body);
//   - the body is capped; a body shorter than its announced Content-Length is an error;
//   - no signal is used (NOSIGNAL), every socket is close-on-exec, and the end of the
//     caller's context aborts the transfer at once.
// Bodies are never decoded (no Accept-Encoding is sent): callers see the bytes as served.
// Proxies come from the usual environment variables.
//
//   Stream(ctx, req, sink)   the body is handed to a Sink as it arrives (downloads)
//   Do(ctx, req)             the whole answer in memory (small API calls)
//
// Thread-safety: Stream and Do may be called from any number of threads at once; each call
// has handles of its own. A Sink is called on the calling thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace tarno::httpget {

// The URL cannot be made into a request at all: "invalid request URL: <reason>". The URL
// itself is never repeated, since it may carry credentials.
inline const base::Error ErrInvalidURL = base::Error::Sentinel("invalid request URL");
// The body went past Request::max_body: "response body larger than N bytes".
inline const base::Error ErrBodyTooLarge = base::Error::Sentinel("response body too large");
// The final answer's head had arrived when the transfer broke off (connection closed before
// the announced length, receive error, time-out); the text is the transport's.
inline const base::Error ErrBodyCut = base::Error::Sentinel("response body cut short");

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header called `name` (compared without regard to case).
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";  // "GET", "POST", "PUT", "PATCH" or "DELETE"
  std::string url;
  Headers headers;             // sent as given, after the library's own
  std::string body;            // the POST, PUT or PATCH body, sent as it is (see FormEncode)
  int max_redirects = 10;      // 0 follows none: a redirect is then the final answer
  base::Duration timeout = std::chrono::seconds(10);  // the whole request
  uint64_t max_body = 1 << 20;
  // Past max_body: keep what fits and succeed with Head::truncated set, instead of failing
  // with ErrBodyTooLarge. The rest is never read.
  bool truncate = false;
};

// The final answer's head, after any redirects.
struct Head {
  long status = 0;
  int64_t content_length = -1;  // as announced; -1 when none was
  Headers headers;              // in the order received
  bool truncated = false;       // Request::truncate cut the body at max_body
};

// Where Stream delivers an answer.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called once with the final answer's head, before its first body byte (at the end for
  // an empty body). An error stops the transfer and Stream returns it unchanged.
  virtual base::Status Start(const Head& head) = 0;
  // The body's bytes in order. An error stops the transfer and Stream returns it unchanged.
  virtual base::Status Write(std::string_view data) = 0;
};

// Performs `req`, handing the answer to `sink`. Whatever the status, it is an answer: the
// sink decides (its Start may refuse it). Failures:
//   Is(ErrInvalidURL)      the URL does not parse
//   ctx.Err()              ctx ended first (returned unchanged)
//   the sink's own error   unchanged
//   Is(ErrBodyTooLarge)    the body (announced or received) exceeds max_body
//   Is(ErrBodyCut)         the transfer broke off after the final head
//   the transport's text   any other failure: refused scheme or redirect, connection, TLS,
//                          too many redirects, time-out
base::Result<Head> Stream(const base::Context& ctx, const Request& req, Sink& sink);

struct Reply {
  Head head;
  std::string body;
};

// Stream into memory. Same failures (no sink of the caller's).
base::Result<Reply> Do(const base::Context& ctx, const Request& req);

// "application/x-www-form-urlencoded" text of `fields` in order: every byte but A-Z, a-z,
// 0-9, "-", ".", "_" and "~" percent-encoded (upper-case hex), spaces as "+".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// The value of an "Authorization" header for HTTP Basic authentication:
// "Basic " + standard base64 of user ":" password. The parts are taken as given; a scheme
// that wants them form-encoded first (OAuth client secrets) does that itself.
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace tarno::httpget
