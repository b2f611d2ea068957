/*
 * Builds a request from its method and target, and looks up query and path values. Make fails
 * before building anything when the target is unusable; the query stays raw and is decoded anew on
 * each QueryValue call.
 */
#include "internal/server/httpserver/request.h"

#include "internal/server/httpserver/path.h"

namespace tarno::server::httpserver {

base::Result<Request> Request::Make(std::string_view method, std::string_view target) {
  return Make(method, target, base::Context::Background());
}

base::Result<Request> Request::Make(std::string_view method, std::string_view target,
                                    base::Context ctx) {
  auto t = ParseTarget(target);
  if (!t) return base::Fail(t.error());
  auto cleaned = CleanPath(t->escaped_path);
  if (!cleaned) return base::Fail(cleaned.error());
  auto decoded = PercentDecode(*cleaned);
  if (!decoded) return base::Fail("malformed escape in path");
  Request r(std::move(ctx));
  r.method_ = std::string(method);
  r.target_ = std::string(target);
  // For "/x/%7Ea%2Fb" escaped_path_ is "/x/~a%2Fb" and path_ is "/x/~a/b"; only the escaped form
  // still tells a separator from an escaped slash.
  r.escaped_path_ = std::move(*cleaned);
  r.path_ = std::move(*decoded);
  r.raw_query_ = std::move(t->raw_query);
  r.host_ = std::move(t->authority);
  return r;
}

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    // A pair with a malformed escape is passed over, not an error: "a=%zz&a=2" gives "2" for "a".
    if (!key || *key != name) continue;
    // A bare name counts as present with an empty value, unlike the nullopt for a missing one.
    if (eq == std::string_view::npos) return std::string();
    auto value = PercentDecode(pair.substr(eq + 1), true);
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

// An absent name and an empty value look the same to the caller.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [n, v] : path_values_) {
    if (n == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [n, v] : path_values_) {
    // Replacing in place keeps a name from being added twice, since PathValue returns the first
    // match.
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

}  // namespace tarno::server::httpserver
