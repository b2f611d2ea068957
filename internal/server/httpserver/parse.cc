#include "internal/server/httpserver/parse.h"

#include <stdexcept>

#include "internal/server/httpserver/path.h"

namespace tarno::server::httpserver::detail {

void RequestParser::on_field_impl(http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, error_code& ec) {
  // Beast's own container measures a name or value with its line end in 16 bits.
  constexpr size_t kMaxPart = 0xffff;
  if (name_string.size() + 2 > kMaxPart || value.size() + 2 > kMaxPart) {
    ec = http::error::header_limit;
    return;
  }
  if (name == http::field::host) ++hosts_;
  fields_.Add(std::string_view(name_string.data(), name_string.size()),
              std::string_view(value.data(), value.size()));
}

size_t ReadBufferLimit(size_t max_header_bytes) {
  // Beast reads at most 64 KiB at a time, so the head limit is always met first.
  return max_header_bytes + (size_t{64} << 10);
}

std::optional<CoreAnswer> AnswerForReadError(error_code ec) {
  if (!ec || ec.category() != http::make_error_code(http::error::bad_method).category()) {
    return std::nullopt;
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  // A field too large counts against the head, in a trailer as much as in the head itself.
  if (ec == http::error::header_limit) return CoreAnswer{431, "request header fields too large"};
  if (ec == http::error::body_limit) return CoreAnswer{413, "request body too large"};
  return CoreAnswer{400, "bad request"};
}

namespace {

// The Content-Length of a read head. g++ 12 with the sanitizers takes the empty
// boost::optional that Beast returns for uninitialized (a false -Wmaybe-uninitialized).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<std::uint64_t> AnnouncedLength(const RequestParser& p) {
  if (auto cl = p.content_length()) return *cl;
  return std::nullopt;
}
#pragma GCC diagnostic pop

}  // namespace

HeadOutcome InspectHead(RequestParser& p, size_t head_bytes, const Options& opts,
                        const std::string& remote, const base::Context& ctx) {
  HeadOutcome out;
  if (head_bytes > opts.max_header_bytes) {
    // Beast holds a head to its limit only while it waits for the head's end; one that
    // arrived whole it measures by the request line and the fields apart, either up to the
    // limit. Measured whole here, a head gets the same answer however it arrived.
    out.status = 431;
    out.message = "request header fields too large";
    return out;
  }
  const auto& msg = p.get();
  const unsigned version = msg.version();
  const std::string_view method(msg.method_string().data(), msg.method_string().size());
  const std::string_view target(msg.target().data(), msg.target().size());
  auto raw = ParseTarget(target);
  auto made = Request::Make(method, target, ctx);
  if (!raw || !made) {
    out.status = 400;
    out.message = "bad request";
    return out;
  }
  Request& r = *made;
  const size_t hosts = p.hosts();
  r.SetHeaders(std::move(p.fields()));
  p.fields() = Header();  // a trailer's fields start afresh
  r.SetVersion(static_cast<int>(version / 10), static_cast<int>(version % 10));
  r.SetRemoteAddr(remote);
  if (r.Host().empty()) r.SetHost(std::string(r.Headers().Get("Host")));
  out.request = std::move(r);
  const Request& req = *out.request;

  if (version != 10 && version != 11) {
    out.status = 505;
    out.message = "HTTP version not supported";
    return out;
  }
  if (hosts > 1 || (version == 11 && hosts == 0)) {
    out.status = 400;
    out.message = "missing or repeated Host header";
    return out;
  }
  if (req.Headers().Has("Transfer-Encoding") && !p.chunked()) {
    // A transfer coding that does not end in "chunked" leaves the body's length unknown;
    // reading the body as empty would take its bytes for the next request, which a proxy
    // in front of us may not (request smuggling).
    out.status = 400;
    out.message = "bad request";
    return out;
  }
  const std::optional<std::uint64_t> announced = AnnouncedLength(p);
  out.has_body = p.chunked() || announced.value_or(0) > 0;
  if ((method == "GET" || method == "HEAD") && raw->escaped_path != req.EscapedPath()) {
    std::string where = req.EscapedPath();
    if (!req.RawQuery().empty()) where += "?" + req.RawQuery();
    out.extra.Set("Location", where);
    out.status = 301;
    out.message = "moved permanently";
    out.close = out.has_body || !p.keep_alive();
    return out;
  }
  HeadDecision route;
  if (opts.inspect_head) route = opts.inspect_head(req);
  if (route.answer) {
    // The body, if any, is never read, so the connection cannot carry another request.
    out.status = route.answer->status;
    out.message = std::move(route.answer->message);
    out.close = out.has_body || !p.keep_alive();
    return out;
  }
  const size_t limit = route.max_body_bytes.value_or(opts.max_body_bytes);
  out.body_limit = limit;
  out.pass_oversized = route.pass_oversized;
  out.run_inline = route.run_inline;
  if (announced && *announced > limit) {
    if (route.pass_oversized) {
      out.cut_short = true;
      return out;
    }
    out.status = 413;
    out.message = "request body too large";
    return out;
  }
  return out;
}

}  // namespace tarno::server::httpserver::detail
