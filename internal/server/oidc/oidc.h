// The OpenID Connect client of the browser sign-in: discovery, the provider's key set,
// ID-token verification and the authorization-code exchange with PKCE.
//
// Every call to the provider goes through internal/httpget (http and https only), bounded
// by Options::timeout (10 s) and Options::max_body (1 MiB of answer).
//
//   auto p = Provider::Discover(ctx, issuer, opts);            // the provider document
//   Verifier v(*p, client_id, opts);                            // keys fetched on first use
//   OAuthClient oauth(*p, {client_id, secret, redirect_url, {"openid", "email"}}, opts);
//   std::string url = oauth.AuthCodeURL(state, S256Challenge(verifier));
//   auto answer = oauth.Exchange(ctx, code, verifier);          // the token response
//   auto token = v.Verify(ctx, id_token);                       // issuer, subject, claims
//
// ID tokens are accepted only when signed with RS256/384/512, PS256/384/512, ES256 or
// ES384, an algorithm the provider advertises (RS256 when it advertises none) and that fits
// the key's type (and the key's own "alg" when it names one); "none" and the HMAC
// algorithms never are. A "kid" the cached key set does not hold makes one refetch of the
// key set. The issuer must be the configured one, the audience must contain the client id,
// "exp" must not be more than kLeeway in the past, "nbf" (when present) not more than
// kLeeway in the future, and "sub" must be a non-empty string. No nonce is used: PKCE binds
// the code to the browser that started the sign-in.
//
// No error text carries a token, code, verifier, secret or key material; a refusal of the
// token endpoint is reported by its status and its "error" value only.
//
// Thread-safety: Provider and OAuthClient are immutable after creation (OAuthClient keeps
// the client-authentication style that worked, atomically); Verifier guards its key cache
// with a lock it never holds across a fetch. All are safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/jsontree.h"
#include "internal/base/timefmt.h"

namespace tarno::server::oidc {

// The provider refused the code exchange (a status outside 200-299); the text names the
// status and the answer's "error" value.
inline const base::Error ErrTokenRefused = base::Error::Sentinel("token request refused");

// Clock skew tolerated on "exp" and "nbf".
inline constexpr std::chrono::seconds kLeeway{60};

struct Options {
  const base::Clock* clock = nullptr;  // default: base::SystemClock()
  base::Duration timeout = std::chrono::seconds(10);  // each call to the provider
  uint64_t max_body = 1 << 20;                          // of each answer
};

// What discovery keeps of the provider document.
struct Metadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::vector<std::string> id_token_signing_alg_values_supported;
};

class Provider {
 public:
  // GET <issuer without trailing "/">/.well-known/openid-configuration. The document must
  // name `issuer` exactly and give the authorization, token and key-set endpoints. Errors:
  // "oidc discovery: <cause>" around the transport error, "HTTP <status>", the JSON error, or what
  // is missing or mismatched.
  static base::Result<std::shared_ptr<const Provider>> Discover(const base::Context& ctx,
                                                                std::string_view issuer,
                                                                Options options = {});
  explicit Provider(Metadata m) : meta_(std::move(m)) {}
  const Metadata& metadata() const { return meta_; }

 private:
  Metadata meta_;
};

// A verified ID token.
struct IDToken {
  std::string issuer;
  std::string subject;
  std::vector<std::string> audience;
  base::TimePoint expiry{};
  base::JsonNode claims;  // the whole payload, for the caller's own claims
};

class Verifier {
 public:
  Verifier(std::shared_ptr<const Provider> provider, std::string client_id, Options options = {});
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Checks `raw` (a compact JWS) as described above. Errors name what failed, never the
  // token.
  base::Result<IDToken> Verify(const base::Context& ctx, std::string_view raw) const;

  struct Key;  // a parsed JWK (jwk.h)

 private:
  using KeySet = std::vector<std::shared_ptr<const Key>>;
  base::Result<std::shared_ptr<const KeySet>> FetchKeys(const base::Context& ctx) const;

  std::shared_ptr<const Provider> provider_;
  std::string client_id_;
  Options options_;
  std::vector<std::string> algs_;  // accepted: advertised and supported
  mutable std::mutex mu_;
  mutable std::shared_ptr<const KeySet> keys_;  // null until the first fetch
};

// OAuth 2.0 client settings and the token request.
struct ClientConfig {
  std::string client_id;
  std::string client_secret;  // "": the client authenticates in the form body, without one
  std::string redirect_url;
  std::vector<std::string> scopes;
};

class OAuthClient {
 public:
  OAuthClient(std::shared_ptr<const Provider> provider, ClientConfig config,
              Options options = {});

  // The authorization endpoint with response_type "code", client_id, redirect_uri, scope
  // (the scopes joined by a space), state, code_challenge and code_challenge_method "S256".
  std::string AuthCodeURL(std::string_view state, std::string_view code_challenge) const;

  // The authorization-code grant with "code_verifier". With a client secret the client
  // authenticates with HTTP Basic (id and secret form-encoded first) and, when the provider
  // refuses that, once more in the form body; the style that worked is kept for later
  // exchanges. Returns the token response (a JSON object holding a non-empty
  // "access_token"). Errors: ErrTokenRefused ("token endpoint answered HTTP <status> (<error>)"), the
  // transport's, or a malformed answer.
  base::Result<base::JsonNode> Exchange(const base::Context& ctx, std::string_view code,
                                        std::string_view code_verifier) const;

 private:
  enum class AuthStyle { kUnknown, kBasic, kForm };
  base::Result<base::JsonNode> ExchangeWith(const base::Context& ctx, AuthStyle style,
                                            std::string_view code,
                                            std::string_view code_verifier) const;

  std::shared_ptr<const Provider> provider_;
  ClientConfig config_;
  Options options_;
  mutable std::atomic<AuthStyle> style_{AuthStyle::kUnknown};
};

// The PKCE pieces of RFC 7636: a verifier of 32 random bytes (43 base64url characters) and
// the S256 challenge of a verifier.
std::string NewCodeVerifier();
std::string S256Challenge(std::string_view verifier);

}  // namespace tarno::server::oidc
