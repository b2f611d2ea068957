// The libcurl transport (over httpget, the project's one libcurl helper) and its WebSocket
// dialer (ws.cc).
#include <utility>

#include "internal/httpget/httpget.h"
#include "internal/server/api/client/client.h"
#include "internal/server/api/client/ws.h"

namespace tarno::server::api::client {

namespace {

// The largest 2xx body read: the API's biggest answers (listings of a tenant's fleet)
// stay far below it; a peer that sends more is not an API.
constexpr uint64_t kMaxResponseBody = 64ull << 20;

// Ends the transfer of an error answer once kMaxErrorBody bytes are in: the rest is never
// shown.
const base::Error errEnoughOfTheError = base::Error::Sentinel("enough of the error body");

class Collect final : public httpget::Sink {
 public:
  explicit Collect(HttpResponse& out) : out_(out) {}
  base::Status Start(const httpget::Head& head) override {
    out_.status = static_cast<int>(head.status);
    for (const auto& h : head.headers) out_.headers.emplace_back(h.name, h.value);
    return {};
  }
  base::Status Write(std::string_view data) override {
    const bool ok = out_.status >= 200 && out_.status <= 299;
    if (!ok && out_.body.size() + data.size() >= kMaxErrorBody) {
      out_.body.append(data.substr(0, kMaxErrorBody - out_.body.size()));
      return base::Fail(errEnoughOfTheError);
    }
    out_.body.append(data);
    return {};
  }

 private:
  HttpResponse& out_;
};

class Curl final : public Transport {
 public:
  explicit Curl(base::Duration timeout) : timeout_(timeout) {}

  base::Result<HttpResponse> RoundTrip(const base::Context& ctx,
                                       const HttpRequest& req) override {
    httpget::Request r;
    r.method = req.method;
    r.url = req.url;
    for (const auto& [name, value] : req.headers) r.headers.push_back({name, value});
    r.body = req.body;
    r.timeout = timeout_;
    r.max_body = kMaxResponseBody;
    HttpResponse out;
    Collect sink(out);
    auto head = httpget::Stream(ctx, r, sink);
    if (!head && !base::Is(head.error(), errEnoughOfTheError)) return base::Fail(head.error());
    return out;
  }

  base::Result<std::unique_ptr<ByteStream>> DialWebSocket(const base::Context& ctx,
                                                          std::string_view url) override {
    return DialBeastWebSocket(ctx, url, timeout_);
  }

 private:
  base::Duration timeout_;
};

}  // namespace

std::shared_ptr<Transport> CurlTransport(base::Duration timeout) {
  return std::make_shared<Curl>(timeout);
}

}  // namespace tarno::server::api::client
