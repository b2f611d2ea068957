// The Fetcher over the project's HTTP client (package httpget).
//
// Only http and https are spoken, redirects included (at most 10 are followed); a request
// gives up after its time-out, reading of the body included, or when its context ends.
// Proxies come from the usual environment variables.
//
// Thread-safety: Get may be called from several threads at once; each call uses handles of
// its own.
#pragma once

#include <chrono>

#include "internal/server/release/fetcher.h"

namespace tarno::server::release {

class HTTPFetcher final : public Fetcher {
 public:
  explicit HTTPFetcher(std::chrono::milliseconds timeout);

  base::Result<Response> Get(const base::Context& ctx, const std::string& url,
                             size_t max_body) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace tarno::server::release
