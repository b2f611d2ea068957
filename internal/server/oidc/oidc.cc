/*
 * Runs the client side of a browser sign-in against an OpenID provider. Discovery produces an
 * immutable Provider, which Verifier and OAuthClient then share for the expected issuer and the
 * endpoint URLs. The token exchange yields a JSON object, and the caller passes the ID token to
 * Verify, which checks form, algorithm, signature and claims in that order. Verifier caches the
 * downloaded key set and OAuthClient caches the authentication style that worked, so later calls
 * usually need fewer requests.
 */
#include "internal/server/oidc/oidc.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/quote.h"
#include "internal/httpget/httpget.h"
#include "internal/server/oidc/jwk.h"

namespace tarno::server::oidc {
namespace {

using base::Fail;
using base::Failf;
using base::JsonNode;
using Kind = base::JsonNode::Kind;

// Options holds a bare pointer, so a clock set there must outlive the Verifier that reads it.
const base::Clock& ClockOf(const Options& o) { return o.clock ? *o.clock : base::SystemClock(); }

// The last member called `key` (JSON objects keep the last of duplicate keys).
const JsonNode* Member(const JsonNode& obj, std::string_view key) {
  // The scan has no early exit: in {"alg":"a","alg":"b"} the second match overwrites the first and
  // "b" is found. The result points into `obj` and is valid only while that node stays in place.
  const JsonNode* found = nullptr;
  for (const auto& m : obj.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// A missing member and one of another type both come back as "", so callers need just one test for
// emptiness. A numeric "sub", for instance, ends up refused as no subject.
std::string StringOr(const JsonNode& obj, std::string_view key) {
  const JsonNode* v = Member(obj, key);
  return v != nullptr && v->kind == Kind::kString ? v->string : std::string();
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// One value form-encoded, as OAuth 2.0 wants the parts of a Basic credential.
std::string FormEscape(std::string_view v) {
  // FormEncode returns "v=<escaped>", and substr(2) drops the "v=". The secret "s3cret&+" becomes
  // "s3cret%26%2B"; a colon is escaped too, so the one that joins id and secret stays unambiguous.
  return httpget::FormEncode({{"v", std::string(v)}}).substr(2);
}

// Gives discovery, key-set and token requests the same time and size limits; ExchangeWith adds the
// method, body and further headers.
httpget::Request MakeRequest(const Options& o, std::string url) {
  httpget::Request req;
  req.url = std::move(url);
  req.timeout = o.timeout;
  req.max_body = o.max_body;
  req.headers.push_back({"Accept", "application/json"});
  return req;
}

// A JSON object from a 2xx answer of `what`.
base::Result<JsonNode> JsonAnswer(const base::Context& ctx, const httpget::Request& req,
                                  std::string_view what) {
  auto reply = httpget::Do(ctx, req);
  if (!reply) return base::Fail(base::Error::Wrap(what, reply.error()));
  // The status is tested before the body is parsed, so an HTML error page is reported as its HTTP
  // status and not as broken JSON.
  if (reply->head.status < 200 || reply->head.status > 299) {
    return Failf("{}: HTTP {}", what, reply->head.status);
  }
  auto doc = base::JsonParseTree(reply->body);
  if (!doc) return base::Fail(base::Error::Wrap(what, doc.error()));
  if (doc->kind != Kind::kObject) return Failf("{}: not a JSON object", what);
  return doc;
}

base::Result<std::string> DecodeSegment(std::string_view seg, std::string_view what) {
  auto raw = base::Base64Decode(seg, base::Base64Variant::kUrlUnpadded);
  // The message names the segment alone and leaves out the decoder's error, which keeps token text
  // out of it.
  if (!raw) return Failf("id token {} is not base64url", what);
  return raw;
}

}  // namespace

// ---- Discovery ----

base::Result<std::shared_ptr<const Provider>> Provider::Discover(const base::Context& ctx,
                                                                 std::string_view issuer,
                                                                 Options options) {
  auto doc = JsonAnswer(ctx, MakeRequest(options, TrimSlashes(issuer) + "/.well-known/openid-configuration"),
                        "oidc discovery");
  if (!doc) return Fail(doc.error());
  Metadata m;
  m.issuer = StringOr(*doc, "issuer");
  m.authorization_endpoint = StringOr(*doc, "authorization_endpoint");
  m.token_endpoint = StringOr(*doc, "token_endpoint");
  m.jwks_uri = StringOr(*doc, "jwks_uri");
  if (m.issuer != issuer) {
    return Failf("oidc discovery: the provider names issuer {}, not the configured {}",
                 base::Quote(m.issuer), base::Quote(issuer));
  }
  // An empty value here means the member was absent, empty or not a string. Pointers are used so
  // that the fields are checked in place.
  for (auto [value, name] : {std::pair{&m.authorization_endpoint, "authorization_endpoint"},
                             std::pair{&m.token_endpoint, "token_endpoint"},
                             std::pair{&m.jwks_uri, "jwks_uri"}}) {
    if (value->empty()) return Failf("oidc discovery: the provider document has no {}", name);
  }
  // The list is optional: when it is absent or not an array the vector stays empty, which Verifier
  // takes as RS256 alone.
  if (const JsonNode* algs = Member(*doc, "id_token_signing_alg_values_supported");
      algs != nullptr && algs->kind == Kind::kArray) {
    for (const auto& a : algs->items) {
      if (a.kind == Kind::kString) m.id_token_signing_alg_values_supported.push_back(a.string);
    }
  }
  return std::make_shared<const Provider>(std::move(m));
}

// ---- ID tokens ----

Verifier::Verifier(std::shared_ptr<const Provider> provider, std::string client_id,
                   Options options)
    : provider_(std::move(provider)), client_id_(std::move(client_id)), options_(options) {
  const auto& advertised = provider_->metadata().id_token_signing_alg_values_supported;
  if (advertised.empty()) {
    algs_ = {"RS256"};  // what the standard makes every provider support
  } else {
    // If the provider advertises algorithms but none is supported, algs_ stays empty and Verify
    // refuses each token; RS256 is not put in its place.
    for (const auto& a : advertised) {
      if (SupportedAlg(a)) algs_.push_back(a);
    }
  }
}

Verifier::~Verifier() = default;

// Downloads and parses the key set, stores it for later calls and returns the same set to the
// caller. On failure keys_ is left alone, so an earlier set remains in use. Two threads may fetch
// at once; the later store wins, and both hold a complete set.
base::Result<std::shared_ptr<const Verifier::KeySet>> Verifier::FetchKeys(
    const base::Context& ctx) const {
  auto doc = JsonAnswer(ctx, MakeRequest(options_, provider_->metadata().jwks_uri), "fetch key set");
  if (!doc) return Fail(doc.error());
  const JsonNode* keys = Member(*doc, "keys");
  if (keys == nullptr || keys->kind != Kind::kArray) return Fail("fetch key set: no \"keys\" array");
  auto set = std::make_shared<KeySet>();
  // Keys of kinds we do not verify with are skipped: a key set may hold encryption keys.
  for (const auto& k : keys->items) {
    if (auto key = ParseJWK(k)) set->push_back(*key);
  }
  // Taken after the download, so a slow provider does not block threads that just read the cache.
  std::lock_guard lk(mu_);
  keys_ = set;
  return std::shared_ptr<const KeySet>(set);
}

// Checks that need no network come first, so a malformed token or an unaccepted algorithm costs no
// fetch. The claims are parsed after the signature has been verified.
base::Result<IDToken> Verifier::Verify(const base::Context& ctx, std::string_view raw) const {
  const size_t dot1 = raw.find('.');
  // When there is no first dot, npos is passed on, because npos + 1 would wrap to 0 and restart
  // the search. "a.b.c" gives dot1 = 1 and dot2 = 3; a third dot is refused below.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : raw.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || raw.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail("id token is not a compact JWS");
  }
  auto header_raw = DecodeSegment(raw.substr(0, dot1), "header");
  if (!header_raw) return Fail(header_raw.error());
  // The length leaves out both dots: for "aa.bbb.cc", dot1 = 2 and dot2 = 6, so 6 - 2 - 1 = 3
  // characters are taken.
  auto payload_raw = DecodeSegment(raw.substr(dot1 + 1, dot2 - dot1 - 1), "payload");
  if (!payload_raw) return Fail(payload_raw.error());
  auto sig = DecodeSegment(raw.substr(dot2 + 1), "signature");
  if (!sig) return Fail(sig.error());
  auto header = base::JsonParseTree(*header_raw);
  if (!header || header->kind != Kind::kObject) return Fail("id token header is not a JSON object");
  const std::string alg = StringOr(*header, "alg");
  const JsonNode* kid_node = Member(*header, "kid");
  // "crit" lists extensions a recipient must understand or else reject the token. None are
  // implemented here, so its mere presence is enough to refuse.
  if (Member(*header, "crit") != nullptr) return Fail("id token header has critical extensions");
  // The header is still unverified at this point, so its "alg" may only select from the list fixed
  // at construction.
  if (std::find(algs_.begin(), algs_.end(), alg) == algs_.end()) {
    return Failf("id token signed with {}, which is not accepted", base::Quote(alg));
  }
  if (kid_node != nullptr && kid_node->kind != Kind::kString) return Fail("id token kid is not a string");
  // An absent kid and an empty one differ: nullopt lets any fitting key be tried, while "" matches
  // only keys whose own kid is "".
  const std::optional<std::string> kid =
      kid_node ? std::optional<std::string>(kid_node->string) : std::nullopt;

  // The keys to try: the cached set, fetched now when there is none yet, and fetched once
  // more when it holds no key of the token's kid (the provider rotated its keys).
  std::shared_ptr<const KeySet> keys;
  {
    std::lock_guard lk(mu_);
    // Copying the pointer under the lock keeps this set alive even if another thread replaces
    // keys_ meanwhile.
    keys = keys_;
  }
  bool fetched = false;
  if (!keys) {
    auto k = FetchKeys(ctx);
    if (!k) return Fail(k.error());
    keys = *k;
    fetched = true;
  }
  // Captures `keys` by reference, so calling it again after the refetch searches the new set.
  auto candidates = [&] {
    std::vector<std::shared_ptr<const Key>> out;
    for (const auto& k : *keys) {
      if ((!kid || k->kid == *kid) && KeyFits(*k, alg)) out.push_back(k);
    }
    return out;
  };
  // Dereferences kid, so it may be called only once kid is known to be set; the && order below
  // ensures that.
  auto knows_kid = [&] {
    return std::any_of(keys->begin(), keys->end(), [&](const auto& k) { return k->kid == *kid; });
  };
  auto found = candidates();
  // Asks whether the kid is known, not whether a key fits: a known kid with the wrong key type
  // gains nothing from a refetch. `fetched` keeps one call from downloading the set twice.
  if (kid && !fetched && !knows_kid()) {
    auto k = FetchKeys(ctx);
    if (!k) return Fail(k.error());
    keys = *k;
    found = candidates();
  }
  if (found.empty()) return Failf("no key of the provider fits the id token ({})", alg);
  // The signature covers the encoded text as received, so the slice comes from `raw`: "a.b" out of
  // "a.b.c".
  const std::string_view input = raw.substr(0, dot2);
  bool verified = false;
  // Without a kid several keys may fit, so one failed check just moves on to the next.
  // candidates() has already ensured KeyFits, which VerifySignature requires.
  for (const auto& k : found) {
    if (VerifySignature(*k, alg, input, *sig)) {
      verified = true;
      break;
    }
  }
  if (!verified) return Fail("id token signature invalid");

  auto claims = base::JsonParseTree(*payload_raw);
  if (!claims || claims->kind != Kind::kObject) return Fail("id token claims are not a JSON object");
  IDToken tok;
  tok.issuer = StringOr(*claims, "iss");
  tok.subject = StringOr(*claims, "sub");
  if (tok.issuer != provider_->metadata().issuer) {
    return Failf("id token issued by {}, not by {}", base::Quote(tok.issuer),
                 base::Quote(provider_->metadata().issuer));
  }
  // "aud" may be a string or an array; both end up in one vector. Other types add nothing, and a
  // missing "aud" leaves it empty, so the search below refuses the token.
  if (const JsonNode* aud = Member(*claims, "aud")) {
    if (aud->kind == Kind::kString) {
      tok.audience.push_back(aud->string);
    } else if (aud->kind == Kind::kArray) {
      for (const auto& a : aud->items) {
        if (a.kind == Kind::kString) tok.audience.push_back(a.string);
      }
    }
  }
  if (std::find(tok.audience.begin(), tok.audience.end(), client_id_) == tok.audience.end()) {
    return Fail("id token is not meant for this client (audience)");
  }
  const auto now = ClockOf(options_).Now();
  auto seconds = [](const JsonNode* n) -> std::optional<base::TimePoint> {
    if (n == nullptr || n->kind != Kind::kNumber) return std::nullopt;
    // The bound keeps the cast from double to int64_t within range. A value beyond it is treated
    // like a missing one, and fractions are cut off: 10.9 becomes 10.
    if (n->number > 1e11 || n->number < -1e11) return std::nullopt;
    return base::TimePoint(std::chrono::seconds(static_cast<int64_t>(n->number)));
  };
  auto exp = seconds(Member(*claims, "exp"));
  if (!exp) return Fail("id token has no expiry");
  // With exp = 1000 and a leeway of 60, a clock at 1060 still passes and 1061 is refused.
  if (now > *exp + kLeeway) return Fail("id token expired");
  if (const JsonNode* nbf = Member(*claims, "nbf")) {
    // Unlike an absent nbf, one that is present but unusable is an error. With nbf = 1000, a clock
    // at 940 passes and 939 does not.
    auto t = seconds(nbf);
    if (!t) return Fail("id token nbf is not a number");
    if (now + kLeeway < *t) return Fail("id token is not valid yet");
  }
  if (tok.subject.empty()) return Fail("id token names no subject");
  tok.expiry = *exp;
  // Moved last, because the lookups above point into *claims.
  tok.claims = std::move(*claims);
  return tok;
}

// ---- OAuth 2.0 ----

OAuthClient::OAuthClient(std::shared_ptr<const Provider> provider, ClientConfig config,
                         Options options)
    : provider_(std::move(provider)), config_(std::move(config)), options_(options) {
  // Without a secret there is nothing to send by Basic, so the style is settled here and Exchange
  // skips its trial.
  if (config_.client_secret.empty()) style_ = AuthStyle::kForm;
}

std::string OAuthClient::AuthCodeURL(std::string_view state, std::string_view code_challenge) const {
  std::string scope;
  for (const auto& s : config_.scopes) scope += (scope.empty() ? "" : " ") + s;
  const std::string& ep = provider_->metadata().authorization_endpoint;
  // The endpoint may already carry a query, in which case the parameters are appended with "&".
  return ep + (ep.find('?') == std::string::npos ? "?" : "&") +
         httpget::FormEncode({{"response_type", "code"},
                              {"client_id", config_.client_id},
                              {"redirect_uri", config_.redirect_url},
                              {"scope", scope},
                              {"state", std::string(state)},
                              {"code_challenge", std::string(code_challenge)},
                              {"code_challenge_method", "S256"}});
}

// Sends one token request in the given style and leaves style_ alone; choosing and remembering a
// style is up to Exchange.
base::Result<JsonNode> OAuthClient::ExchangeWith(const base::Context& ctx, AuthStyle style,
                                                 std::string_view code,
                                                 std::string_view code_verifier) const {
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "authorization_code"},
      {"code", std::string(code)},
      {"redirect_uri", config_.redirect_url},
      {"code_verifier", std::string(code_verifier)},
  };
  httpget::Request req = MakeRequest(options_, provider_->metadata().token_endpoint);
  req.method = "POST";
  req.max_redirects = 0;  // a redirect would not carry the POST body to its target
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  if (style == AuthStyle::kBasic) {
    req.headers.push_back({"Authorization", httpget::BasicAuth(FormEscape(config_.client_id),
                                                               FormEscape(config_.client_secret))});
  } else {
    form.emplace_back("client_id", config_.client_id);
    if (!config_.client_secret.empty()) form.emplace_back("client_secret", config_.client_secret);
  }
  req.body = httpget::FormEncode(form);
  auto reply = httpget::Do(ctx, req);
  if (!reply) return Fail(base::Error::Wrap("token request", reply.error()));
  // Parsed before the status is examined because refusals carry JSON too. A parse failure matters
  // only for a 2xx answer; otherwise it just means there is no error code to report.
  auto doc = base::JsonParseTree(reply->body);
  if (reply->head.status < 200 || reply->head.status > 299) {
    // Only the status and the provider's error code: descriptions may echo what was sent.
    std::string code_text = doc && doc->kind == Kind::kObject ? StringOr(*doc, "error") : "";
    // The provider chooses this text, so its length in our error message is capped.
    if (code_text.size() > 64) code_text.resize(64);
    // The sentinel as cause is what lets Exchange tell a refusal from a transport failure or a
    // malformed answer.
    return Fail(base::Error::WithCause(
        fmt::format("token endpoint answered HTTP {} ({})", reply->head.status,
                    code_text.empty() ? "no error code" : base::Quote(code_text)),
        ErrTokenRefused));
  }
  if (!doc || doc->kind != Kind::kObject) return Fail("token response is not a JSON object");
  if (StringOr(*doc, "access_token").empty()) return Fail("token response has no access_token");
  return doc;
}

base::Result<JsonNode> OAuthClient::Exchange(const base::Context& ctx, std::string_view code,
                                             std::string_view code_verifier) const {
  const AuthStyle known = style_.load();
  if (known != AuthStyle::kUnknown) return ExchangeWith(ctx, known, code, code_verifier);
  auto basic = ExchangeWith(ctx, AuthStyle::kBasic, code, code_verifier);
  if (basic) {
    style_.store(AuthStyle::kBasic);
    return basic;
  }
  // Only a refusal leads to a second attempt. After a transport error or a malformed 2xx answer
  // the single-use code may already be spent, so the error is returned as it is.
  if (!basic.error().Is(ErrTokenRefused)) return basic;
  auto form = ExchangeWith(ctx, AuthStyle::kForm, code, code_verifier);
  // If the form style fails as well, style_ stays unknown and the next exchange starts with Basic
  // again.
  if (form) style_.store(AuthStyle::kForm);
  return form;
}

std::string NewCodeVerifier() {
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  return base::Base64Encode(base::RandomBytes(32), base::Base64Variant::kUrlUnpadded);
}

std::string S256Challenge(std::string_view verifier) {
  // Hashes the verifier's text as sent, not the 32 bytes it encodes, because the provider repeats
  // the calculation on that text.
  return base::Base64Encode(base::Sha256(verifier), base::Base64Variant::kUrlUnpadded);
}

}  // namespace tarno::server::oidc
