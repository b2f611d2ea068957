// One HTTP request as a handler sees it.
//
// The server reads the whole body before the handler runs (up to the body limit), so a
// handler never blocks on the body. Path() is the cleaned, percent-decoded path the router
// matched; EscapedPath() the same path with the client's escapes kept (a "%2F" stays one
// segment there). Ctx() ends when the client goes away, when the server stops the request
// (shutdown of a stream, or the drain's deadline) and when the handler has returned.
//
// Thread-safety: a handler receives a const Request that it may read from any thread while
// the handler runs. Copies are independent values (the context is shared).
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/httpserver/header.h"

namespace tarno::server::httpserver {

class Router;

class Request {
 public:
  // A request for `target` (origin form: a path beginning with "/" and an optional query),
  // with the path cleaned as the server cleans it. For tests of handlers and for in-process
  // calls; the server builds its requests itself. Fails on a target that is not origin form
  // or holds a malformed escape.
  static base::Result<Request> Make(std::string_view method, std::string_view target);
  // The same with `ctx` as its context (Background() above).
  static base::Result<Request> Make(std::string_view method, std::string_view target,
                                    base::Context ctx);

  Request() = default;

  const std::string& Method() const { return method_; }
  // The request-target exactly as received.
  const std::string& Target() const { return target_; }
  // The cleaned path, percent-decoded.
  const std::string& Path() const { return path_; }
  // The cleaned path with the client's percent escapes kept.
  const std::string& EscapedPath() const { return escaped_path_; }
  // Everything after "?", undecoded; "" when absent.
  const std::string& RawQuery() const { return raw_query_; }
  // The first value of query parameter `name` ("+" read as a space, escapes decoded);
  // nullopt when the parameter is absent.
  std::optional<std::string> QueryValue(std::string_view name) const;

  const Header& Headers() const { return headers_; }
  // The Host header (or the authority of an absolute-form target).
  const std::string& Host() const { return host_; }
  const std::string& Body() const { return body_; }
  // The body went over its route's limit and was not read (the route passes such bodies
  // on, RouteOptions::pass_oversized); Body() is then empty.
  bool BodyCutShort() const { return body_cut_short_; }
  // The peer's address as "ip:port" ("[v6]:port" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  // True when the request arrived over TLS; the server's own listener is plain HTTP.
  bool TLS() const { return tls_; }
  int VersionMajor() const { return version_ / 10; }
  int VersionMinor() const { return version_ % 10; }

  const base::Context& Ctx() const { return ctx_; }

  // The value of wildcard segment {name} of the pattern that routed this request,
  // percent-decoded; "" when the pattern has no such wildcard.
  std::string_view PathValue(std::string_view name) const;

  // A value of type T that a wrapping handler attached to this request for the handlers it
  // calls (the authenticated caller, say); nullptr when none was. SetValue replaces the
  // value of the same type. Like path values, set on the request being handled before the
  // next handler runs, and only read afterwards.
  template <typename T>
  const T* Value() const {
    for (const auto& v : values_) {
      if (const T* p = std::any_cast<T>(&v)) return p;
    }
    return nullptr;
  }
  template <typename T>
  void SetValue(T value) const {
    for (auto& v : values_) {
      if (std::any_cast<T>(&v) != nullptr) {
        v = std::move(value);
        return;
      }
    }
    values_.emplace_back(std::move(value));
  }

  // Setters, for whoever builds a request (the server, tests, in-process callers).
  void SetHeaders(Header h) { headers_ = std::move(h); }
  Header& MutableHeaders() { return headers_; }
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetBody(std::string body) { body_ = std::move(body); }
  void SetBodyCutShort(bool cut) { body_cut_short_ = cut; }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  void SetTLS(bool tls) { tls_ = tls; }
  void SetVersion(int major, int minor) { version_ = major * 10 + minor; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  void SetPathValue(std::string_view name, std::string value);

 private:
  friend class Router;

  explicit Request(base::Context ctx) : ctx_(std::move(ctx)) {}

  std::string method_;
  std::string target_;
  std::string path_;
  std::string escaped_path_;
  std::string raw_query_;
  Header headers_;
  std::string host_;
  std::string body_;
  std::string remote_addr_;
  bool body_cut_short_ = false;
  bool tls_ = false;
  int version_ = 11;
  base::Context ctx_ = base::Context::Background();
  // Set by the router that matched, on the request it was handed; hence mutable.
  mutable std::vector<std::pair<std::string, std::string>> path_values_;
  mutable std::vector<std::any> values_;
};

}  // namespace tarno::server::httpserver
