/*
 * Builds the control plane's HTTP routers and authenticates their callers in two stages. Handler
 * splits the route table: user routes go into an inner router reached through userAuth, the rest
 * sit directly on the outer one. A user request whose head carries no credential is refused early;
 * what passes is looked up in the store, and the tenant found there travels on the request as a
 * Principal that handlers read back with TenantFromContext. The constructor also creates the
 * snapshot hub, which calls back into the API.
 */
#include "internal/server/api/api.h"

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/url.h"
#include "internal/random/random.h"
#include "internal/server/api/json.h"
#include "internal/server/api/routes.h"
#include "internal/server/api/signin.h"
#include "internal/server/httpserver/cookie.h"
#include "internal/server/store/store.h"

namespace tarno::server::api {

namespace {

constexpr std::string_view kTokenPrefix = "tarno_pat_";
constexpr std::string_view kBearer = "Bearer ";

// The personal access token of an "Authorization" value, "" when it carries none.
std::string_view BearerToken(std::string_view authz) {
  if (!authz.starts_with(kBearer)) return {};
  std::string_view rest = authz.substr(kBearer.size());
  // A bearer value of another shape counts as no token, so userAuth goes on to the cookie instead
  // of answering "invalid token". The result keeps its prefix and is a view into authz, so it must
  // not outlive that text.
  return rest.starts_with(kTokenPrefix) ? rest : std::string_view();
}

// From the head alone: a request that carries neither a token nor a session cookie can
// only be answered 401, so it is, before its body is read.
std::optional<httpserver::HeadAnswer> CredentialMissing(const httpserver::Request& head) {
  if (!BearerToken(head.Headers().Get("Authorization")).empty()) return std::nullopt;
  // Presence is enough here; whether the session exists is decided later by userAuth.
  if (httpserver::CookieValue(head.Headers(), kSessionCookie)) return std::nullopt;
  return httpserver::HeadAnswer{401, "sign in required"};
}

}  // namespace

std::unique_ptr<API> API::New(Config cfg, store::Store& st, registry::Registry& reg, hub::Hub& hub,
                              Options options) {
  return std::unique_ptr<API>(new API(std::move(cfg), st, reg, hub, std::move(options)));
}

// Members initialise in declaration order, not in the order of this list: clock_ and random_hex_
// must stay declared before enrolls_ and tickets_, which are built from them.
API::API(Config cfg, store::Store& st, registry::Registry& reg, hub::Hub& hub, Options options)
    : cfg_(std::move(cfg)), st_(st), reg_(reg), hub_(hub),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      enrolls_(clock_),
      random_hex_(options.random_hex ? options.random_hex
                                     : [](size_t n) { return random::Hex(n); }),
      tickets_(clock_, random_hex_),
      log_(options.logger ? *options.logger : base::Log()) {
  oidc::Options oidc_options = options.oidc;
  // Without a clock of its own the sign-in client follows the API's, so one injected clock drives
  // both.
  if (oidc_options.clock == nullptr) oidc_options.clock = &clock_;
  auth_ = std::make_unique<authFlow>(st_, cfg_.OIDC, log_, random_hex_, oidc_options);
  snap_ = std::make_unique<SnapshotHub>(
      [this](const std::vector<std::string>& tenants) { return marshalSnapshots(tenants); },
      notif_, options.live_tick);
}

// Defined here because the header only forward-declares authFlow, and unique_ptr needs the
// complete type to delete it.
API::~API() = default;

void API::SetSSHGate(std::string address) { sshGate_ = std::move(address); }

void API::SetSSHCAAuthorizedKey(std::string text) { sshCAKey_ = std::move(text); }

void API::SetDelegations(delegation::Keyring* keyring) { delegations_ = keyring; }

void API::SetConsoleDialer(std::shared_ptr<ConsoleDialer> dialer) { console_ = std::move(dialer); }

httpserver::Router API::Handler() {
  httpserver::Router outer, inner;
  const httpserver::RouteOptions json_body{.max_body_bytes = kMaxJSONBodyBytes, .pass_oversized = true};
  std::vector<base::Status> added;
  for (const Route& row : routeTable()) {
    if (row.handler == nullptr) continue;
    const std::string pattern = std::string(row.Method) + " " + std::string(row.Path);
    // The member pointer is copied into the closure, since row ends with the iteration; this is
    // captured bare, so the API must outlive the router.
    httpserver::Handler h = [this, fn = row.handler](httpserver::ResponseWriter& w,
                                                     const httpserver::Request& r) {
      (this->*fn)(w, r);
    };
    // Inner routes are added without options: their body cap and head check come from the
    // "/api/v1/" entry on the outer router.
    if (row.Auth == AuthUser) {
      added.push_back(inner.Handle(pattern, std::move(h)));
    } else if (row.handler == &API::handleEnroll) {
      // The limiter decides from the head, so a refused attempt's body is never read; a
      // body over kMaxEnrollBodyBytes reaches the handler cut short (400).
      added.push_back(outer.Handle(
          pattern, std::move(h),
          {.max_body_bytes = kMaxEnrollBodyBytes,
           .pass_oversized = true,
           .answer_head = [this](const httpserver::Request& head) { return enrollHead(head); }}));
    } else {
      // Nothing authenticates these routes before their handler runs, so one that needs a caller
      // must establish it itself, as the ticket routes do with spendTicket.
      added.push_back(outer.Handle(pattern, std::move(h), json_body));
    }
  }
  httpserver::RouteOptions user = json_body;
  user.answer_head = CredentialMissing;
  added.push_back(outer.Handle("/api/v1/", UserAuth(inner), user));
  for (const auto& st : added) {
    // The table is static: a refused pattern is a fault of this build, not of a request.
    if (!st) log_.Error("api route not registered", {{"err", st.error()}});
  }
  return outer;
}

httpserver::Router API::AuthHandler() {
  httpserver::Router r;
  authFlow* flow = auth_.get();
  std::vector<base::Status> added;
  added.push_back(r.Handle("GET /auth/login", [flow](auto& w, const auto& q) { flow->handleLogin(w, q); }));
  added.push_back(r.Handle("GET /auth/callback", [flow](auto& w, const auto& q) { flow->handleCallback(w, q); }));
  // The body of a logout is never read; a sign-in route takes none.
  added.push_back(r.Handle("POST /auth/logout", [flow](auto& w, const auto& q) { flow->handleLogout(w, q); },
                           {.max_body_bytes = 0, .pass_oversized = true}));
  for (const auto& st : added) {
    if (!st) log_.Error("sign-in route not registered", {{"err", st.error()}});
  }
  return r;
}

httpserver::Handler API::UserAuth(httpserver::Handler next) {
  return [this, next = std::move(next)](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    userAuth(next, w, r);
  };
}

void API::userAuth(const httpserver::Handler& next, httpserver::ResponseWriter& w,
                   const httpserver::Request& r) {
  std::string tenant;
  // A token takes precedence: when it is refused, a session cookie on the same request is not
  // tried.
  const std::string_view token = BearerToken(r.Headers().Get("Authorization"));
  if (!token.empty()) {
    auto found = st_.TenantForAPIToken(token);
    if (!found) log_.Warn("token lookup failed", {{"err", found.error()}});
    // The outer test covers a failed lookup, the inner one a token that matches nothing. Both
    // answer 401, but only the failure is logged.
    if (!found || !*found) {
      httpserver::WriteError(w, 401, "invalid token");
      return;
    }
    tenant = **found;
  } else {
    const auto cookie = httpserver::CookieValue(r.Headers(), kSessionCookie);
    if (cookie) {
      auto found = st_.SessionTenant(*cookie);
      if (!found) log_.Warn("session lookup failed", {{"err", found.error()}});
      // A failed or empty lookup leaves tenant empty and so ends in the same 401 as having no
      // cookie.
      if (found && *found) tenant = **found;
    }
    if (tenant.empty()) {
      httpserver::WriteError(w, 401, "sign in required");
      return;
    }
  }
  // Must precede next, whose handlers take their tenant from this value.
  r.SetValue(Principal{tenant});
  next(w, r);
}

std::string API::URL(std::string_view path) const {
  // With "base//" and "/auth/callback" the result is "base/auth/callback"; path has to bring its
  // own leading slash.
  std::string_view base = cfg_.OIDC.PublicURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

void API::Close() {
  // After the HTTP server's drain, so no event stream holds a subscription any more.
  snap_->Close();
}

store::AuditNote API::auditNote(std::string_view action,
                                const std::map<std::string, std::string>& detail) {
  // ordered_json keeps insertion order, so the map's sorting carries into the text: b=2, a=1
  // becomes {"a":"1","b":"2"}.
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (const auto& [k, v] : detail) obj[k] = v;  // std::map: ascending byte order
  return store::AuditNote{std::string(action), base::JsonDump(obj)};
}

void API::audit(std::string_view tenant, std::string_view action,
                const std::map<std::string, std::string>& detail) {
  store::AuditNote note = auditNote(action, detail);
  if (auto st = st_.AppendAudit(tenant, note.Action, note.Detail); !st) {
    log_.Warn("audit append failed", {{"action", action}, {"err", st.error()}});
  }
}

std::string TenantFromContext(const httpserver::Request& r) {
  // Null when the request did not pass through userAuth, which callers see as an empty tenant.
  const Principal* p = r.Value<Principal>();
  return p ? p->Tenant : std::string();
}

std::string principalFromContext(const httpserver::Request& r) { return TenantFromContext(r); }

// Eight hex digits are 32 bits of the digest: enough for a label, not a unique key.
std::string tokenHashPrefix(std::string_view token) { return base::Sha256Hex(token).substr(0, 8); }

// The error's detail goes to the log alone; the client gets a fixed text.
void internalError(base::Logger& log, httpserver::ResponseWriter& w, std::string_view what,
                   const base::Error& err) {
  log.Error("api request failed", {{"op", what}, {"err", err}});
  httpserver::WriteError(w, 500, "internal error");
}

std::string clientIP(const httpserver::Request& r) {
  // "host:4411" yields "host"; an address that does not split is returned whole.
  auto hp = base::SplitHostPort(r.RemoteAddr());
  return hp ? hp->host : r.RemoteAddr();
}

}  // namespace tarno::server::api
