// The control plane's HTTP face: the REST API under "/api/v1/" and the browser sign-in
// under "/auth/".
//
// Start-up creates exactly one API (New), hands it the optional collaborators through its
// setters before the HTTP server serves, mounts Handler() at "/api/" and AuthHandler() at
// "/auth/", puts the MCP endpoint behind UserAuth, and calls Close() after the HTTP
// server's drain. Every REST route is one row of routeTable (routes.h); Handler() turns
// the rows that have a handler into the router, so binding a later route is a change of
// its row alone.
//
// Who may call: New, the setters and Close from start-up's thread; Handler, AuthHandler,
// UserAuth, URL and the route handlers from any thread (handlers run concurrently, one per
// request). Ownership: the API does not own the store, registry, hub, clock or logger;
// they must outlive it. It owns its notifier and the sign-in flow.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/server/api/console.h"
#include "internal/server/api/notifier.h"
#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/response.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/oidc/oidc.h"

namespace tarno::server::store {
class Store;
}
namespace tarno::server::registry {
class Registry;
}
namespace tarno::server::hub {
class Hub;
}

namespace tarno::server::api {

class authFlow;

// Browser sign-in settings, from the configuration's "oidc" object.
struct OIDCConfig {
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;  // may be empty
  std::string PublicURL;     // the console's external base URL
  std::vector<std::string> AllowedDomains;
  std::vector<std::string> AllowedIdentities;
};

// The default base image of one host architecture.
struct DefaultImage {
  std::string URL;
  std::string SHA256;
};

// The API's own settings, built by start-up from the configuration file.
struct Config {
  std::string HostSecret;  // the host-credential key
  std::map<std::string, DefaultImage, std::less<>> DefaultImages;  // architecture → image
  std::string ServerCertSHA256;
  std::string AdvertiseHTTP;
  std::string AdvertiseQUIC;
  OIDCConfig OIDC;
};

// The authenticated caller, attached to the request by user authentication.
struct Principal {
  std::string Tenant;
};

// The largest JSON request body the API reads; a longer one answers 400 "bad request".
inline constexpr size_t kMaxJSONBodyBytes = 1 << 20;

// Collaborators of the API besides its required arguments; unset ones take the real thing.
struct Options {
  const base::Clock* clock = nullptr;  // default: base::SystemClock()
  base::Logger* logger = nullptr;      // default: base::Log()
  // n random bytes as 2n lowercase hex characters (sign-in states); default: random::Hex.
  std::function<std::string(size_t)> random_hex;
  oidc::Options oidc;  // the sign-in client's clock, time-out and answer cap
};

class API {
 public:
  // Copies `cfg`; creates the notifier and the sign-in flow over the store and a copy of
  // the OIDC settings. Nothing is contacted yet: the identity provider is discovered at the
  // first sign-in.
  static std::unique_ptr<API> New(Config cfg, store::Store& st, registry::Registry& reg,
                                  hub::Hub& hub, Options options = {});
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // The advertised SSH gate address ("host:port") that GET /api/v1/me shows; "" until set.
  // Start-up only, before serving.
  void SetSSHGate(std::string address);

  // Opens the console tunnels of the console WebSocket (start-up sets the sync service);
  // without one that route answers 503 "console unavailable". Start-up only, before
  // serving.
  void SetConsoleDialer(std::shared_ptr<ConsoleDialer> dialer);

  // A router for everything under "/api/": the rows of routeTable that have a handler,
  // the user routes behind user authentication. Each call builds an independent router
  // over this API (start-up builds one for the server and one for in-process calls). Its
  // Inspect answers requests to user routes that carry no credential with 401 from the
  // head, caps JSON bodies at kMaxJSONBodyBytes and passes longer ones on cut short (so
  // they answer 400 "bad request"): mount it with RouteOptions::inspect.
  httpserver::Router Handler();

  // A router with exactly "GET /auth/login", "GET /auth/callback" and "POST /auth/logout".
  httpserver::Router AuthHandler();

  // `next` behind user authentication: a "Bearer tarno_pat_…" token (401 "invalid token"
  // when it matches no live token), else the "tarno_session" cookie, else 401 "sign in
  // required". The caller's Principal is attached to the request.
  httpserver::Handler UserAuth(httpserver::Handler next);

  // public_url without trailing "/", followed by `path`; `path` alone when it is empty.
  std::string URL(std::string_view path) const;

  // Stops what the API runs on its own. Start-up calls it after the HTTP server's drain.
  void Close();

  // ---- Route handlers, bound to their rows in routeTable ----
  void handleMe(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleCreateAPIToken(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleListAPITokens(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleRevokeAPIToken(httpserver::ResponseWriter& w, const httpserver::Request& r);

  // ---- Helpers every handler shares ----

  // Appends an audit row under `tenant` with `detail` as a JSON object (keys in ascending
  // order); a failure is logged at warning level and does not change the answer.
  void audit(std::string_view tenant, std::string_view action,
             const std::map<std::string, std::string>& detail);

  // Wakes the live state of every watching tenant; never blocks.
  void notify() { notif_.notify(); }

  // The change notifier, for the live state that subscribes to it.
  notifier& changes() { return notif_; }

 private:
  API(Config cfg, store::Store& st, registry::Registry& reg, hub::Hub& hub, Options options);
  void userAuth(const httpserver::Handler& next, httpserver::ResponseWriter& w,
                const httpserver::Request& r);

  Config cfg_;
  store::Store& st_;
  registry::Registry& reg_;
  hub::Hub& hub_;
  notifier notif_;
  std::string sshGate_;
  std::shared_ptr<ConsoleDialer> console_;  // set before serving; null: 503
  const base::Clock& clock_;
  base::Logger& log_;
  std::unique_ptr<authFlow> auth_;
};

// The tenant of the Principal that user authentication attached to `r`; "" when none.
std::string TenantFromContext(const httpserver::Request& r);

// Same as TenantFromContext, under the name the handlers use.
std::string principalFromContext(const httpserver::Request& r);

}  // namespace tarno::server::api
