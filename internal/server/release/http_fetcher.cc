/*
 * Adapts the project's HTTP client to the Fetcher interface, copying the URL, time-out and cap
 * into a request and the reply's status, body and truncation flag into a Response.
 */
#include "internal/server/release/http_fetcher.h"

#include "internal/httpget/httpget.h"

namespace tarno::server::release {

HTTPFetcher::HTTPFetcher(std::chrono::milliseconds timeout) : timeout_(timeout) {}

base::Result<Response> HTTPFetcher::Get(const base::Context& ctx, const std::string& url,
                                        size_t max_body) {
  httpget::Request req;
  req.url = url;
  req.timeout = timeout_;
  req.max_body = max_body;
  req.truncate = true;  // the client judges a manifest that went on past the cap
  auto reply = httpget::Do(ctx, req);
  // Passed on without a prefix, so the caller can still recognise ErrInvalidURL.
  if (!reply) return base::Fail(reply.error());
  Response resp;
  resp.status = reply->head.status;
  resp.body = std::move(reply->body);
  resp.truncated = reply->head.truncated;
  return resp;
}

}  // namespace tarno::server::release
