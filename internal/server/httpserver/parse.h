// Reading a request: the parser a connection feeds, and the decisions the server takes on
// a request's head before its body is read. Internal to this package; besides internal.h
// the only header that includes Boost.Beast.
//
// Everything here runs on the connection's strand (and in the fuzz target) and never
// throws for anything a client can send: a request the server refuses is an error code or
// a HeadOutcome with a status, answered like any other.
//
// Thread-safety: a RequestParser belongs to one connection; the functions are pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "internal/server/httpserver/header.h"
#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/server.h"

namespace tarno::server::httpserver::detail {

namespace http = boost::beast::http;
using error_code = boost::system::error_code;

// Beast's request parser, keeping the fields in our Header instead of Beast's container:
// each field is copied once, straight into the Request. The message (get()) holds only the
// start line and the body. As Beast's container does, a field name or value of 64 KiB or
// more is refused; here that reads as the size error of the head
// (http::error::header_limit), answered 431 like a head over the configured limit.
// keep_alive() is the parser's own, read from the Connection field and the version.
class RequestParser final : public http::request_parser<http::string_body> {
 public:
  // The fields read so far (the head's, then any trailer's); taken by InspectHead.
  Header& fields() { return fields_; }
  // How many Host fields the head had.
  size_t hosts() const { return hosts_; }

 private:
  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, error_code& ec) override;

  Header fields_;
  size_t hosts_ = 0;
};

// The most a connection buffers of a request it has not parsed yet: the head limit plus one
// read. Beast keeps a chunk's size line and the trailer whole until they end and limits
// neither, so without this cap a client could fill memory with one endless chunk line.
size_t ReadBufferLimit(size_t max_header_bytes);

// The server's answer to a request whose head or body could not be read. nullopt when
// there is none to give: the client left or cut the request short, or the socket failed.
struct CoreAnswer {
  int status;
  std::string_view message;
};
std::optional<CoreAnswer> AnswerForReadError(error_code ec);

// What to do with a request whose head has been read.
struct HeadOutcome {
  // The request as far as its head goes; absent when its target is unusable.
  std::optional<Request> request;
  // 0: read the body (up to body_limit) and hand the request on. Otherwise the server
  // answers `status` with `message` (and `extra` fields) itself, closing the connection
  // when `close` is set.
  int status = 0;
  std::string message;
  bool close = true;
  Header extra;
  size_t body_limit = 0;
  bool has_body = false;  // chunked, or a Content-Length above 0
  // The route hands over-limit bodies to its handler (HeadDecision::pass_oversized).
  bool pass_oversized = false;
  // The announced length is over the limit and pass_oversized: hand the request on at once,
  // marked cut short, without reading its body.
  bool cut_short = false;
  // The route's handler runs on the I/O thread (HeadDecision::run_inline).
  bool run_inline = false;
};

// Checks a read head of `head_bytes` bytes (size, version, Host, target, path cleaning,
// the route's decision, body size) as the server does before reading the body, and builds
// its Request, moving the head's fields into it, with `ctx` as its context until it is
// handed on. `opts` gives the limits.
// REQUIRES: p.is_header_done().
HeadOutcome InspectHead(RequestParser& p, size_t head_bytes, const Options& opts,
                        const std::string& remote,
                        const base::Context& ctx = base::Context::Background());

}  // namespace tarno::server::httpserver::detail
