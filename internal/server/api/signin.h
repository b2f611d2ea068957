// Browser sign-in: the OpenID Connect authorization-code flow with PKCE against the one
// configured provider, tenant resolution, and the session cookie. Internal to package api;
// the API object owns one authFlow and serves it through AuthHandler.
//
// The provider is discovered at the first login or callback that can reach it and kept
// for the life of the process; a failed discovery keeps nothing, so the next request tries
// again. Cookies (Path "/", HttpOnly, SameSite=Lax, Secure exactly when public_url begins
// with "https://"): tarno_oauth_state and tarno_oauth_verifier for 10 minutes during a
// sign-in, tarno_session for 30 days after it.
//
// Nothing secret is logged: not the session value, the code, the verifier, the state's
// random part or the ID token; a provider's refusal only by status and error code.
//
// Thread-safety: the handlers run concurrently; `mu_` serializes discovery, after which
// the provider, verifier and OAuth client are only read.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/server/api/api.h"
#include "internal/server/api/signin_state.h"
#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/response.h"
#include "internal/server/oidc/oidc.h"

namespace tarno::server::store {
class Store;
}

namespace tarno::server::api {

// Sign-in cookie names and lifetimes.
inline constexpr std::string_view kStateCookie = "tarno_oauth_state";
inline constexpr std::string_view kVerifierCookie = "tarno_oauth_verifier";
inline constexpr std::string_view kSessionCookie = "tarno_session";
inline constexpr int64_t oauthTempTTL = 600;  // seconds
inline constexpr std::chrono::hours sessionTTL{720};

// resolveTenant's refusal of a new identity that the allow lists do not admit.
inline const base::Error errSignupNotAllowed = base::Error::Sentinel("signup not allowed");

class authFlow {
 public:
  authFlow(store::Store& st, OIDCConfig cfg, base::Logger& log,
           std::function<std::string(size_t)> random_hex, oidc::Options oidc_options);

  // Makes sure the provider, the ID-token verifier and the OAuth client exist.
  base::Status ensureProvider(const base::Context& ctx);

  void handleLogin(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleCallback(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleLogout(httpserver::ResponseWriter& w, const httpserver::Request& r);

  // The tenant bound to (issuer, subject), created at its first sign-in when
  // signupAllowed(email); errSignupNotAllowed otherwise; store errors unchanged.
  base::Result<std::string> resolveTenant(std::string_view issuer, std::string_view subject,
                                          std::string_view email);

  // Both allow lists empty, an AllowedIdentities entry equal to `email`, or an
  // AllowedDomains entry equal to the text after its last "@" (Unicode simple case
  // folding; entries compared whole).
  bool signupAllowed(std::string_view email) const;

  // Matches a callback to the sign-in it finishes (the state and the two cookies).
  struct Diagnosis {
    std::string verifier;                      // the PKCE verifier, when accepted
    std::optional<stateRejection> rejection;  // why not, otherwise
  };
  Diagnosis diagnoseCallback(const httpserver::Request& r) const;

  void setTempCookie(httpserver::ResponseWriter& w, std::string_view name,
                     std::string_view value) const;
  void clearCookie(httpserver::ResponseWriter& w, std::string_view name) const;
  bool secure() const;

 private:
  // PublicURL without its trailing "/".
  std::string console() const;

  store::Store& st_;
  OIDCConfig cfg_;
  base::Logger& log_;
  std::function<std::string(size_t)> random_hex_;
  oidc::Options oidc_options_;
  std::mutex mu_;  // discovery
  std::shared_ptr<const oidc::Provider> provider_;
  std::unique_ptr<oidc::Verifier> verifier_;
  std::unique_ptr<oidc::OAuthClient> oauth_;
};

}  // namespace tarno::server::api
