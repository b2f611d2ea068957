#include "internal/server/api/client/ws.h"

#include <algorithm>
#include <string>

#include "internal/base/url.h"
#include "internal/server/api/client/ws_dial.h"

namespace tarno::server::api::client {

namespace {

using wsdial::Target;

base::Result<Target> ParseTarget(std::string_view url) {
  Target t;
  if (url.starts_with("wss://")) {
    t.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return base::Fail("websocket URL must begin with ws:// or wss://");
  }
  const size_t end = std::min(url.find('/'), url.find('?'));
  t.authority = std::string(url.substr(0, end));
  t.resource = end == std::string_view::npos ? "/" : std::string(url.substr(end));
  if (t.resource.front() == '?') t.resource.insert(0, "/");
  if (t.authority.empty() || t.authority.find('@') != std::string::npos) {
    return base::Fail("websocket URL has no usable host");
  }
  const bool bracketed = t.authority.front() == '[';
  const size_t colon = t.authority.rfind(':');
  const bool has_port = colon != std::string::npos && (!bracketed || t.authority[colon - 1] == ']');
  if (has_port) {
    auto hp = base::SplitHostPort(t.authority);
    if (!hp) return base::Fail(hp.error());
    t.host = hp->host;
    t.port = hp->port;
  } else {
    t.host = bracketed ? t.authority.substr(1, t.authority.size() - 2) : t.authority;
    t.port = t.tls ? "443" : "80";
  }
  if (t.host.empty()) return base::Fail("websocket URL has no usable host");
  return t;
}

}  // namespace

base::Result<std::unique_ptr<ByteStream>> DialBeastWebSocket(const base::Context& ctx,
                                                             std::string_view url,
                                                             base::Duration timeout) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto t = ParseTarget(url);
  if (!t) return base::Fail(t.error());
  return t->tls ? wsdial::DialTls(ctx, *t, timeout) : wsdial::DialPlain(ctx, *t, timeout);
}

}  // namespace tarno::server::api::client
