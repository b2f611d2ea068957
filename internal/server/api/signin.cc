/*
 * Signs users in with the OpenID Connect authorization code flow and PKCE, and turns the result
 * into a session cookie. Login stores a state and a code verifier in short-lived cookies and
 * redirects to the identity provider; the callback checks them, trades the code for an ID token,
 * verifies it, finds or creates the tenant and opens a session. Logout deletes that session. Both
 * login and callback must call ensureProvider first, because it creates the shared provider,
 * verifier and OAuth client they use.
 */
#include "internal/server/api/signin.h"

#include "internal/server/api/casefold.h"
#include "internal/server/api/json.h"
#include "internal/server/httpserver/cookie.h"
#include "internal/server/store/store.h"

namespace tarno::server::api {

namespace {

// The claims of an ID token the sign-in reads.
struct idClaims {
  std::string email;
  // Starts as the refusing value: if decoding leaves it untouched, the callback answers 403.
  bool email_verified = false;
  static constexpr auto Fields() {
    return std::make_tuple(types::Field("email", &idClaims::email),
                           types::Field("email_verified", &idClaims::email_verified));
  }
};

// Lets a path be appended without doubling the slash: "base//" becomes "base", and a string of
// slashes only becomes empty.
std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Contacts nobody: discovery waits for the first login or callback, so an unreachable identity
// provider doesn't stop the server from being set up.
authFlow::authFlow(store::Store& st, OIDCConfig cfg, base::Logger& log,
                   std::function<std::string(size_t)> random_hex, oidc::Options oidc_options)
    : st_(st), cfg_(std::move(cfg)), log_(log), random_hex_(std::move(random_hex)),
      oidc_options_(oidc_options) {}

std::string authFlow::console() const { return TrimSlashes(cfg_.PublicURL); }

// Judged by the configured public URL and not by the request, so cookies stay Secure behind a
// proxy that ends TLS. With a plain http URL the flag must be off, or browsers would generally
// withhold the cookies.
bool authFlow::secure() const { return cfg_.PublicURL.starts_with("https://"); }

// Add and not Set, because login sends two Set-Cookie headers in one response. SameSite must be
// Lax: the callback is a top-level navigation coming from the provider's site, and Strict would
// hold the cookies back.
void authFlow::setTempCookie(httpserver::ResponseWriter& w, std::string_view name,
                             std::string_view value) const {
  w.Headers().Add("Set-Cookie", httpserver::SetCookieValue({.name = std::string(name),
                                                            .value = std::string(value),
                                                            .path = "/",
                                                            .max_age = oauthTempTTL,
                                                            .http_only = true,
                                                            .secure = secure(),
                                                            .same_site = "Lax"}));
}

// Browsers identify a cookie by name, domain and path, so the path must equal the one used when it
// was set; otherwise the old cookie would remain.
void authFlow::clearCookie(httpserver::ResponseWriter& w, std::string_view name) const {
  w.Headers().Add("Set-Cookie", httpserver::SetCookieValue({.name = std::string(name),
                                                            .value = "",
                                                            .path = "/",
                                                            .max_age = 0,
                                                            .http_only = true,
                                                            .secure = secure(),
                                                            .same_site = "Lax"}));
}

// The lock is held during discovery, so concurrent first requests wait for one attempt instead of
// each starting their own. A failure leaves provider_ empty and the next request tries again;
// after a success the three objects are not replaced.
base::Status authFlow::ensureProvider(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  if (provider_) return {};
  auto p = oidc::Provider::Discover(ctx, cfg_.Issuer, oidc_options_);
  if (!p) return base::Fail(p.error());
  provider_ = *p;
  verifier_ = std::make_unique<oidc::Verifier>(provider_, cfg_.ClientID, oidc_options_);
  // The redirect address is built from the public URL and must match the one registered with the
  // provider. The email scope asks for the claims that handleCallback insists on.
  oauth_ = std::make_unique<oidc::OAuthClient>(
      provider_,
      oidc::ClientConfig{cfg_.ClientID, cfg_.ClientSecret, console() + "/auth/callback",
                         {"openid", "email"}},
      oidc_options_);
  return {};
}

void authFlow::handleLogin(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (auto st = ensureProvider(r.Ctx()); !st) {
    log_.Warn("oidc discovery failed", {{"err", st.error()}});
    httpserver::WriteError(w, 503, "sign-in temporarily unavailable");
    return;
  }
  const std::string state = newState(random_hex_, sanitizeOrigin(requestOrigin(r)));
  // Only the S256 hash of the verifier goes into the redirect URL. The verifier itself stays in
  // the browser's cookie, and the provider checks it against the hash when the code is exchanged.
  const std::string verifier = oidc::NewCodeVerifier();
  setTempCookie(w, kStateCookie, state);
  setTempCookie(w, kVerifierCookie, verifier);
  w.Headers().Set("Location", oauth_->AuthCodeURL(state, oidc::S256Challenge(verifier)));
  w.WriteHeader(302);
}

void authFlow::handleCallback(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (auto st = ensureProvider(r.Ctx()); !st) {
    log_.Warn("oidc discovery failed", {{"err", st.error()}});
    httpserver::WriteError(w, 503, "sign-in temporarily unavailable");
    return;
  }
  // Housekeeping done along the way: a failure is logged and doesn't stop the sign-in.
  if (auto reaped = st_.ReapSessions(); !reaped) {
    log_.Warn("reap sessions failed", {{"err", reaped.error()}});
  }
  Diagnosis d = diagnoseCallback(r);
  if (d.rejection) {
    d.rejection->log(log_);
    httpserver::WriteError(w, 400, d.rejection->message());
    return;
  }
  auto answer = oauth_->Exchange(r.Ctx(), r.QueryValue("code").value_or(""), d.verifier);
  if (!answer) {
    log_.Warn("oauth code exchange failed", {{"err", answer.error()}});
    httpserver::WriteError(w, 502, "sign-in failed");
    return;
  }
  // The pointer refers into `answer`, which must outlive it. The loop doesn't stop at a match, so
  // with duplicate members the last id_token counts.
  const base::JsonNode* id_token = nullptr;
  for (const auto& m : answer->members) {
    if (m.key == "id_token") id_token = &m.value;
  }
  if (id_token == nullptr || id_token->kind != base::JsonNode::Kind::kString ||
      id_token->string.empty()) {
    httpserver::WriteError(w, 502, "identity provider returned no id_token");
    return;
  }
  auto token = verifier_->Verify(r.Ctx(), id_token->string);
  if (!token) {
    log_.Warn("id_token verification failed", {{"err", token.error()}});
    httpserver::WriteError(w, 403, "sign-in failed");
    return;
  }
  idClaims claims;
  if (!types::FromJSON(token->claims, claims)) {
    httpserver::WriteError(w, 500, "internal error");
    return;
  }
  if (claims.email.empty()) {
    httpserver::WriteError(w, 403, "identity provider returned no email");
    return;
  }
  // The email decides whether signup is allowed and is stored with a new tenant, so an unconfirmed
  // one is refused. This also applies to identities that already have a tenant.
  if (!claims.email_verified) {
    httpserver::WriteError(w, 403, "identity provider has not verified this email");
    return;
  }
  auto tenant = resolveTenant(token->issuer, token->subject, claims.email);
  if (!tenant) {
    // A refused signup is an expected outcome and gets 403 without a log entry; other errors are
    // logged and answered with 500.
    if (tenant.error().Is(errSignupNotAllowed)) {
      httpserver::WriteError(w, 403, "not authorized for this server");
    } else {
      log_.Error("resolve tenant failed", {{"err", tenant.error()}});
      httpserver::WriteError(w, 500, "internal error");
    }
    return;
  }
  auto session = st_.CreateSession(*tenant, sessionTTL);
  if (!session) {
    log_.Error("create session failed", {{"err", session.error()}});
    httpserver::WriteError(w, 500, "internal error");
    return;
  }
  w.Headers().Add("Set-Cookie",
                  httpserver::SetCookieValue({.name = std::string(kSessionCookie),
                                              .value = *session,
                                              .path = "/",
                                              .max_age = std::chrono::seconds(sessionTTL).count(),
                                              .http_only = true,
                                              .secure = secure(),
                                              .same_site = "Lax"}));
  // Reached only on success. After an earlier return the temporary cookies stay until they expire
  // or a new login overwrites them.
  clearCookie(w, kStateCookie);
  clearCookie(w, kVerifierCookie);
  w.Headers().Set("Location", "/");
  w.WriteHeader(302);
}

// Answers 204 even without a session cookie or when the delete fails, so logging out can be
// repeated; the browser's cookie is cleared in each case.
void authFlow::handleLogout(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (auto cookie = httpserver::CookieValue(r.Headers(), kSessionCookie); cookie && !cookie->empty()) {
    if (auto st = st_.DeleteSession(*cookie); !st) {
      log_.Warn("delete session failed", {{"err", st.error()}});
    }
  }
  clearCookie(w, kSessionCookie);
  w.WriteHeader(204);
}

// Looks up by issuer and subject, not by email, so a user whose address changes at the provider
// keeps the same tenant. The lookup has three outcomes: an error, a match, or success with nothing
// found. Only the last consults the signup lists, so narrowing them doesn't shut out existing
// tenants.
base::Result<std::string> authFlow::resolveTenant(std::string_view issuer, std::string_view subject,
                                                  std::string_view email) {
  auto found = st_.TenantByIdentity(issuer, subject);
  if (!found) return base::Fail(found.error());
  if (*found) return (*found)->ID;
  if (!signupAllowed(email)) return base::Fail(errSignupNotAllowed);
  auto created = st_.CreateTenantForIdentity(issuer, subject, email);
  if (!created) return base::Fail(created.error());
  return created->ID;
}

bool authFlow::signupAllowed(std::string_view email) const {
  // Two empty lists mean open signup. As soon as one has an entry, an email must match an identity
  // or a domain.
  if (cfg_.AllowedDomains.empty() && cfg_.AllowedIdentities.empty()) return true;
  for (const auto& id : cfg_.AllowedIdentities) {
    if (EqualFold(id, email)) return true;
  }
  const size_t at = email.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view domain = email.substr(at + 1);
  // An email ending in @ has an empty domain and is refused here, so an empty entry in
  // AllowedDomains can't match it.
  if (domain.empty()) return false;
  for (const auto& d : cfg_.AllowedDomains) {
    if (EqualFold(d, domain)) return true;
  }
  return false;
}

}  // namespace tarno::server::api
