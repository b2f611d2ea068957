// The sign-in client against a provider served by our own HTTP core on loopback.
#include "internal/server/oidc/oidc.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/httpserver/server.h"
#include "internal/server/oidc/signer_testutil.h"

namespace tarno::server::oidc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The fake clock stands at this instant, so expiry checks do not depend on when the tests run.
const base::TimePoint kNow = base::TimePoint(std::chrono::seconds(1767225600));

// A provider whose documents and token endpoint the test sets.
class FakeProvider {
 public:
  // The handlers capture `this` and run on the server's side, so they take mu_ before touching
  // fields that the test also reads or changes.
  FakeProvider() {
    httpserver::Router r;
    EXPECT_TRUE(r.Handle("GET /.well-known/openid-configuration",
                         [this](httpserver::ResponseWriter& w, const httpserver::Request&) {
                           std::lock_guard lk(mu_);
                           ++discoveries;
                           w.WriteHeader(discovery_status);
                           (void)w.Write(discovery.empty() ? DefaultDiscovery() : discovery);
                         }));
    EXPECT_TRUE(r.Handle("GET /jwks", [this](httpserver::ResponseWriter& w, const httpserver::Request&) {
      std::lock_guard lk(mu_);
      ++jwks_fetches;
      (void)w.Write(keys->JWKS());
    }));
    EXPECT_TRUE(r.Handle("POST /token", [this](httpserver::ResponseWriter& w, const httpserver::Request& q) {
      std::lock_guard lk(mu_);
      // Recorded before the answer is chosen, so refused attempts are counted as well.
      token_requests.push_back({std::string(q.Headers().Get("Authorization")), q.Body()});
      const bool basic = q.Headers().Has("Authorization");
      // The refusal echoes a secret in its description, as a careless provider might. It applies
      // to requests with an Authorization header, so the form style still succeeds.
      if (basic && refuse_basic) {
        w.WriteHeader(401);
        (void)w.Write(R"({"error":"invalid_client","error_description":"secret was s3cret"})");
        return;
      }
      w.WriteHeader(token_status);
      (void)w.Write(token_body);
    }));
    httpserver::Options o;
    // Port 0 lets the system pick a free port. The address is known only after Listen, so the
    // issuer is built from Addr() afterwards, and before the serving thread starts.
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<httpserver::Server>(o, r);
    EXPECT_TRUE(server_->Listen());
    issuer = "http://" + server_->Addr();
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~FakeProvider() {
    // Close must come before join: it ends Serve, without which the join would wait forever.
    // Destroying a thread that is still joinable would terminate the process.
    server_->Close();
    serve_.join();
  }

  // Built for each request, so a test can change `algs` before calling Discover. The handler
  // already holds mu_, so this method must not lock it again.
  std::string DefaultDiscovery() const {
    return json{{"issuer", issuer},
                {"authorization_endpoint", issuer + "/authorize"},
                {"token_endpoint", issuer + "/token"},
                {"jwks_uri", issuer + "/jwks"},
                {"id_token_signing_alg_values_supported", algs}}
        .dump();
  }

  std::string issuer;
  std::mutex mu_;
  int discovery_status = 200;
  // Empty means the default document is served.
  std::string discovery;
  // HS256 and none are advertised on purpose: Verifier must refuse them even when the provider
  // offers them.
  std::vector<std::string> algs = {"RS256", "RS512", "PS256", "ES256", "ES384", "HS256", "none"};
  std::unique_ptr<testutil::SigningKeys> keys = std::make_unique<testutil::SigningKeys>();
  int discoveries = 0;
  int jwks_fetches = 0;
  bool refuse_basic = false;
  int token_status = 200;
  std::string token_body = R"({"access_token":"at","token_type":"Bearer","id_token":"x"})";
  std::vector<std::pair<std::string, std::string>> token_requests;  // Authorization, body

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::thread serve_;
};

// GoogleTest builds a new fixture for each test, so counters, keys and recorded requests start
// afresh.
class OIDCTest : public ::testing::Test {
 protected:
  // The options point at clock_, a fixture member, which outlives the clients created inside a
  // test body.
  Options Opts() { return {.clock = &clock_}; }
  std::shared_ptr<const Provider> Discover() {
    auto p = Provider::Discover(base::Context::Background(), fake_.issuer, Opts());
    // EXPECT is used because ASSERT macros need a function returning void. On failure the caller
    // receives null.
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? *p : nullptr;
  }
  // A payload that passes each check, expiring 300 seconds after kNow; the cases below alter one
  // claim at a time.
  json Claims() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count();
    return {{"iss", fake_.issuer}, {"sub", "alice"}, {"aud", "tarno"}, {"exp", secs + 300},
            {"iat", secs}, {"email", "alice@example.test"}, {"email_verified", true}};
  }

  base::FakeClock clock_{kNow};
  FakeProvider fake_;
};

TEST_F(OIDCTest, DiscoveryChecksTheDocument) {
  auto p = Discover();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->metadata().token_endpoint, fake_.issuer + "/token");
  // Metadata keeps the advertised list unfiltered, unsupported names included; the filtering
  // happens in Verifier's constructor.
  EXPECT_EQ(p->metadata().id_token_signing_alg_values_supported.size(), fake_.algs.size());

  // The cases stop at successive steps of Discover: status, parsing, issuer, endpoints. The 503
  // body is valid JSON, so the status alone causes that failure. The document with the other
  // issuer lacks endpoints too, which shows that the issuer is compared first.
  struct Case {
    std::string name;
    int status;
    std::string doc;
    std::string error;
  } cases[] = {
      {"provider fails", 503, "{}", "oidc discovery: HTTP 503"},
      {"not JSON", 200, "<html>", "oidc discovery: invalid JSON at line 1, column 1"},
      {"other issuer", 200, json{{"issuer", "https://evil.example"}}.dump(),
       "oidc discovery: the provider names issuer \"https://evil.example\", not the configured \"" +
           fake_.issuer + "\""},
      {"no token endpoint", 200,
       json{{"issuer", fake_.issuer}, {"authorization_endpoint", "a"}, {"jwks_uri", "j"}}.dump(),
       "oidc discovery: the provider document has no token_endpoint"},
  };
  for (const auto& c : cases) {
    {
      // The lock is released before Discover runs; held across the call, it would block the
      // handler that has to answer it.
      std::lock_guard lk(fake_.mu_);
      fake_.discovery_status = c.status;
      fake_.discovery = c.doc;
    }
    auto bad = Provider::Discover(base::Context::Background(), fake_.issuer, Opts());
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().Text(), c.error) << c.name;
  }
  auto unreachable = Provider::Discover(base::Context::Background(), "http://127.0.0.1:1", Opts());
  ASSERT_FALSE(unreachable);
  // Only the prefix is compared, since the rest is the transport's own wording. rfind with
  // position 0 tests whether the text starts with it.
  EXPECT_EQ(unreachable.error().Text().rfind("oidc discovery: ", 0), 0u);
}

TEST_F(OIDCTest, VerifiesSignaturesAlgorithmsAndClaims) {
  auto p = Discover();
  ASSERT_TRUE(p);
  // One Verifier serves all the cases, which is what gives the fetch count at the end its meaning.
  Verifier v(p, "tarno", Opts());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count();
  // Applies one change to a fresh copy of the claims, so no case affects another.
  auto with = [&](auto change) {
    json c = Claims();
    change(c);
    return c.dump();
  };
  const std::string good = Claims().dump();
  // The time cases sit on either side of the 60-second leeway. With exp = secs - 59 the limit is
  // secs + 1 and the token passes; with secs - 61 it is secs - 1 and the token has expired. For
  // nbf = secs + 61, now plus the leeway reaches secs + 60, one second short.
  struct Case {
    std::string name;
    std::string alg;
    std::string claims;
    const char* kid;  // nullptr: the key's own
    bool corrupt;
    std::string error;  // "" accepted
  } cases[] = {
      {"RS256", "RS256", good, nullptr, false, ""},
      {"RS512", "RS512", good, nullptr, false, ""},
      {"PS256", "PS256", good, nullptr, false, ""},
      {"ES256", "ES256", good, nullptr, false, ""},
      {"ES384", "ES384", good, nullptr, false, ""},
      {"no kid: every fitting key is tried", "RS256", good, "", false, ""},
      {"audience list", "RS256", with([](json& c) { c["aud"] = {"other", "tarno"}; }), nullptr, false, ""},
      {"expired within the leeway", "RS256", with([&](json& c) { c["exp"] = secs - 59; }), nullptr, false, ""},
      {"alg none", "none", good, nullptr, false, "id token signed with \"none\", which is not accepted"},
      {"HS256 keyed with the RSA public key", "HS256", good, nullptr, false,
       "id token signed with \"HS256\", which is not accepted"},
      {"bad signature", "RS256", good, nullptr, true, "id token signature invalid"},
      {"ES256 under the RSA key's kid", "ES256", good, fake_.keys->rsa_kid().c_str(), false,
       "no key of the provider fits the id token (ES256)"},
      {"other issuer", "RS256", with([](json& c) { c["iss"] = "https://evil.example"; }), nullptr, false,
       "id token issued by \"https://evil.example\", not by \"" + fake_.issuer + "\""},
      {"other audience", "RS256", with([](json& c) { c["aud"] = "someone-else"; }), nullptr, false,
       "id token is not meant for this client (audience)"},
      {"expired", "RS256", with([&](json& c) { c["exp"] = secs - 61; }), nullptr, false, "id token expired"},
      {"no expiry", "RS256", with([](json& c) { c.erase("exp"); }), nullptr, false, "id token has no expiry"},
      {"not valid yet", "RS256", with([&](json& c) { c["nbf"] = secs + 61; }), nullptr, false,
       "id token is not valid yet"},
      {"no subject", "RS256", with([](json& c) { c.erase("sub"); }), nullptr, false, "id token names no subject"},
  };
  for (const auto& c : cases) {
    testutil::SignOptions sign;
    // Tests the pointer and not the text, so the "" of the "no kid" case is passed to the signer,
    // while nullptr leaves its default.
    if (c.kid != nullptr) sign.kid = c.kid;
    sign.corrupt_signature = c.corrupt;
    auto t = v.Verify(base::Context::Background(), fake_.keys->Sign(c.alg, c.claims, sign));
    if (c.error.empty()) {
      ASSERT_TRUE(t) << c.name << ": " << t.error().Text();
      EXPECT_EQ(t->subject, "alice") << c.name;
      EXPECT_EQ(t->issuer, fake_.issuer) << c.name;
    } else {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().Text(), c.error) << c.name;
    }
  }
  // Fails on the number of dots.
  EXPECT_FALSE(v.Verify(base::Context::Background(), "a.b"));
  // Has the right two dots, so it gets as far as decoding the header, where the characters are not
  // base64url.
  EXPECT_FALSE(v.Verify(base::Context::Background(), "!!.??.**"));
  std::lock_guard lk(fake_.mu_);
  // The count also covers the ES256 token under the RSA key's kid: that kid is in the cached set,
  // so the mismatch causes no refetch.
  EXPECT_EQ(fake_.jwks_fetches, 1) << "the key set is fetched once and kept";
}

TEST_F(OIDCTest, AlgorithmsMustBeAdvertised) {
  // Set before Discover, because a Verifier fixes its accepted algorithms when it is constructed.
  fake_.algs = {"RS256"};
  auto p = Discover();
  Verifier v(p, "tarno", Opts());
  EXPECT_TRUE(v.Verify(base::Context::Background(), fake_.keys->Sign("RS256", Claims().dump())));
  // The provider's own key signs this token, so the refusal comes from the advertised list and not
  // from the signature.
  auto es = v.Verify(base::Context::Background(), fake_.keys->Sign("ES256", Claims().dump()));
  ASSERT_FALSE(es);
  EXPECT_EQ(es.error().Text(), "id token signed with \"ES256\", which is not accepted");

  // A provider that advertises nothing is held to RS256.
  fake_.algs = {};
  auto bare = Discover();
  // A second Verifier is needed; the first keeps the list it took from the earlier document.
  Verifier v2(bare, "tarno", Opts());
  EXPECT_TRUE(v2.Verify(base::Context::Background(), fake_.keys->Sign("RS256", Claims().dump())));
  // PS256 uses an RSA key just as RS256 does, so the key type cannot be the reason for this
  // refusal.
  EXPECT_FALSE(v2.Verify(base::Context::Background(), fake_.keys->Sign("PS256", Claims().dump())));
}

TEST_F(OIDCTest, AnUnknownKidRefetchesTheKeySetOnce) {
  auto p = Discover();
  Verifier v(p, "tarno", Opts());
  // Fills the cache with the first key set, which is fetch number one.
  ASSERT_TRUE(v.Verify(base::Context::Background(), fake_.keys->Sign("RS256", Claims().dump())));
  {
    std::lock_guard lk(fake_.mu_);
    fake_.keys = std::make_unique<testutil::SigningKeys>();  // the provider rotates its keys
  }
  // The new key's kid is missing from the cached set, so Verify downloads the set again and finds
  // it there.
  auto rotated = v.Verify(base::Context::Background(), fake_.keys->Sign("ES256", Claims().dump()));
  EXPECT_TRUE(rotated) << rotated.error().Text();
  {
    std::lock_guard lk(fake_.mu_);
    EXPECT_EQ(fake_.jwks_fetches, 2);
  }
  // RSA keys that fit RS256 are present, but a kid that is given must match, so they are not
  // tried. The third fetch does not contain "nobody" either, and the call ends there.
  auto unknown = v.Verify(base::Context::Background(),
                          fake_.keys->Sign("RS256", Claims().dump(), {.kid = "nobody"}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "no key of the provider fits the id token (RS256)");
  std::lock_guard lk(fake_.mu_);
  EXPECT_EQ(fake_.jwks_fetches, 3) << "one refetch for the unknown kid, no more";
}

TEST_F(OIDCTest, ExchangeAuthenticatesTheClient) {
  auto p = Discover();
  const std::string code = "the-code", verifier = NewCodeVerifier();
  // A secret with characters that form-encoding changes.
  OAuthClient basic(p, {"tarno client", "s3cret&+", "http://cp/auth/callback", {"openid", "email"}}, Opts());
  auto got = basic.Exchange(base::Context::Background(), code, verifier);
  ASSERT_TRUE(got) << got.error().Text();
  {
    std::lock_guard lk(fake_.mu_);
    // One request: when Basic succeeds there is no second attempt.
    ASSERT_EQ(fake_.token_requests.size(), 1u);
    // Id and secret are form-encoded before they are joined and base64-encoded: the space becomes
    // "+", "&" becomes "%26" and "+" becomes "%2B".
    EXPECT_EQ(fake_.token_requests[0].first,
              "Basic " + base::Base64Encode("tarno+client:s3cret%26%2B", base::Base64Variant::kStandard));
    // Comparing the whole body also shows that neither client_id nor client_secret is repeated in
    // it when Basic is used.
    EXPECT_EQ(fake_.token_requests[0].second,
              "grant_type=authorization_code&code=the-code&redirect_uri=http%3A%2F%2Fcp%2Fauth%2Fcallback"
              "&code_verifier=" + verifier);
    // Cleared so that the next block counts its own requests from zero.
    fake_.token_requests.clear();
    fake_.refuse_basic = true;
  }
  // Basic refused: the form body, once; then the form body straight away.
  OAuthClient refused(p, {"tarno", "s3cret", "http://cp/auth/callback", {"openid"}}, Opts());
  // This call sends two requests, Basic and then the form. The next sends one, because the style
  // is remembered, which makes the three counted below.
  ASSERT_TRUE(refused.Exchange(base::Context::Background(), code, verifier));
  ASSERT_TRUE(refused.Exchange(base::Context::Background(), code, verifier));
  {
    std::lock_guard lk(fake_.mu_);
    ASSERT_EQ(fake_.token_requests.size(), 3u);
    EXPECT_NE(fake_.token_requests[0].first, "");
    EXPECT_EQ(fake_.token_requests[1].first, "");
    EXPECT_NE(fake_.token_requests[1].second.find("&client_id=tarno&client_secret=s3cret"), std::string::npos);
    EXPECT_EQ(fake_.token_requests[2].first, "");
    // refuse_basic stays on for the next client, so a Basic attempt by it would show up as an
    // additional request.
    fake_.token_requests.clear();
  }
  // No secret: the form body with the client id alone.
  OAuthClient pub(p, {"tarno", "", "http://cp/auth/callback", {"openid"}}, Opts());
  ASSERT_TRUE(pub.Exchange(base::Context::Background(), code, verifier));
  {
    std::lock_guard lk(fake_.mu_);
    ASSERT_EQ(fake_.token_requests.size(), 1u);
    EXPECT_EQ(fake_.token_requests[0].first, "");
    // Nothing follows the client id, so an empty secret is left out entirely and not sent as an
    // empty parameter.
    EXPECT_TRUE(fake_.token_requests[0].second.ends_with("&client_id=tarno"));
  }
}

TEST_F(OIDCTest, ExchangeRefusalsNameStatusAndErrorOnly) {
  auto p = Discover();
  // Without a secret this client uses the form style from the start, so each case makes a single
  // request and its error comes from that one answer.
  OAuthClient c(p, {"tarno", "", "http://cp/auth/callback", {"openid"}}, Opts());
  // The invalid_grant description contains the code; the exact comparison of the error text shows
  // that it is not passed on. The 500 body is not JSON, yet the status is still reported.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"code the-code was used"})",
       "token endpoint answered HTTP 400 (\"invalid_grant\")"},
      {500, "oops", "token endpoint answered HTTP 500 (no error code)"},
      {200, R"({"token_type":"Bearer"})", "token response has no access_token"},
      {200, "[]", "token response is not a JSON object"},
  };
  for (const auto& tc : cases) {
    {
      std::lock_guard lk(fake_.mu_);
      fake_.token_status = tc.status;
      fake_.token_body = tc.body;
    }
    auto got = c.Exchange(base::Context::Background(), "the-code", "verifier-xyz");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), tc.error);
    // A malformed answer with status 200 is an error but not a refusal, so it must not match the
    // sentinel.
    EXPECT_EQ(got.error().Is(ErrTokenRefused), tc.status != 200);
  }
}

TEST_F(OIDCTest, AuthCodeURLAndPKCE) {
  auto p = Discover();
  OAuthClient c(p, {"tarno", "", "http://cp/auth/callback", {"openid", "email"}}, Opts());
  // The endpoint has no query of its own, so "?" starts the parameters. The two scopes are joined
  // by a space, which form-encoding turns into "+".
  EXPECT_EQ(c.AuthCodeURL("st", "ch"),
            fake_.issuer + "/authorize?response_type=code&client_id=tarno&redirect_uri=http%3A%2F%2Fcp"
                           "%2Fauth%2Fcallback&scope=openid+email&state=st&code_challenge=ch"
                           "&code_challenge_method=S256");
  const std::string v = NewCodeVerifier();
  EXPECT_EQ(v.size(), 43u);
  // Two calls must differ; a fixed verifier would pass the length check above.
  EXPECT_NE(v, NewCodeVerifier());
  // RFC 7636, appendix B.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace tarno::server::oidc
