// The in-process transport of the API client.
#include <utility>

#include "internal/server/mcphttp/mcphttp.h"

namespace tarno::server::mcphttp {

namespace {

// The origin-form target of `url`: what follows its authority ("/" when nothing does).
std::string TargetOf(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const size_t path = url.find_first_of("/?");
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  if (url.empty() || url.front() != '/') return "/" + std::string(url);
  return std::string(url);
}

api::client::HttpResponse Answer(int status, std::string_view message) {
  api::client::HttpResponse out;
  out.status = status;
  out.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  out.body = std::string(message) + "\n";
  return out;
}

// The response of one in-process call, in memory. Nothing is flushed or streamed and the
// connection cannot be taken over: the answer exists only once the handler has returned.
class recorder final : public httpserver::ResponseWriter {
 public:
  httpserver::Header& Headers() override { return header_; }
  // Only the first call counts, and none after the body began (as on a connection).
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }
  base::Status Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    body_.append(data);
    return {};
  }
  base::Status Flush() override { return {}; }
  bool CanStream() const override { return false; }
  base::Result<std::unique_ptr<httpserver::WebSocket>> AcceptWebSocket(
      const httpserver::Request&) override {
    httpserver::WriteError(*this, 501, "not available in-process");
    return base::Fail(httpserver::ErrUpgradeRefused);
  }

  int status() const { return status_; }
  const httpserver::Header& header() const { return header_; }
  const std::string& body() const { return body_; }

 private:
  httpserver::Header header_;
  std::string body_;
  int status_ = 200;
  bool wrote_header_ = false;
};

class inproc final : public api::client::Transport {
 public:
  explicit inproc(httpserver::Router h) : h_(std::move(h)) {}

  base::Result<api::client::HttpResponse> RoundTrip(
      const base::Context& ctx, const api::client::HttpRequest& req) override {
    auto made = httpserver::Request::Make(req.method, TargetOf(req.url));
    if (!made) return base::Fail(made.error());
    httpserver::Request r = std::move(*made);
    for (const auto& [name, value] : req.headers) r.MutableHeaders().Add(name, value);
    r.SetHost(std::string(kInProcessOrigin.substr(kInProcessOrigin.find("://") + 3)));
    // No peer address in-process: audit rows written by these calls have an empty remote.
    r.SetContext(ctx);

    // What the HTTP server decides from a request's head, the same way, so that an
    // in-process caller meets the API's body limits and early refusals too.
    const httpserver::HeadDecision head = h_.Inspect(r);
    if (head.answer) return Answer(head.answer->status, head.answer->message);
    if (head.max_body_bytes && req.body.size() > *head.max_body_bytes) {
      if (!head.pass_oversized) return Answer(413, "request body too large");
      r.SetBodyCutShort(true);
    } else {
      r.SetBody(req.body);
    }

    recorder rec;
    h_(rec, r);

    api::client::HttpResponse out;
    out.status = rec.status();
    for (const auto& f : rec.header().Fields()) out.headers.emplace_back(f.first, f.second);
    // As on a connection: these statuses carry no body whatever the handler wrote.
    if (out.status != 204 && out.status != 304) out.body = rec.body();
    return out;
  }

  base::Result<std::unique_ptr<api::client::ByteStream>> DialWebSocket(
      const base::Context&, std::string_view) override {
    return base::Fail("the in-process API transport cannot open a WebSocket");
  }

 private:
  httpserver::Router h_;
};

}  // namespace

std::shared_ptr<api::client::Transport> InProcess(httpserver::Router h) {
  return std::make_shared<inproc>(std::move(h));
}

}  // namespace tarno::server::mcphttp
