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

// Beast's request parser, whose field container throws std::length_error for a field name
// or value of 64 KiB or more; unanswered, that throw would leave through the I/O thread
// and end the process. Here it reads as the size error of the head
// (http::error::header_limit), answered 431 like a head over the configured limit.
class RequestParser final : public http::request_parser<http::string_body> {
 private:
  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, error_code& ec) override;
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
};

// Checks a read head of `head_bytes` bytes (size, version, Host, target, path cleaning,
// the route's decision, body size) as the server does before reading the body, and builds
// its Request. `opts`
// gives the limits. REQUIRES: p.is_header_done().
HeadOutcome InspectHead(const RequestParser& p, size_t head_bytes, const Options& opts,
                        const std::string& remote);

}  // namespace tarno::server::httpserver::detail
