// Sign-in pieces that need no provider: the state, the callback diagnosis and its
// messages, the allow lists, cookie attributes, logout.
#include "internal/server/api/signin.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/server/api/api_testutil.h"
#include "internal/server/api/casefold.h"
#include "internal/server/httpserver/recorder.h"

namespace tarno::server::api {
namespace {

using testutil::Fixture;

// Uses the same base64 variant as newState, so the tests can assemble states by hand.
std::string B64(std::string_view s) { return base::Base64Encode(s, base::Base64Variant::kUrlUnpadded); }

TEST(SignInState, SanitizeOrigin) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://cp.example.test", "https://cp.example.test"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTP://cp.example.test", "http://cp.example.test"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://cp.example.test/", ""},
      {"https://cp.example.test/console", ""},
      {"https://cp.example.test?x=1", ""},
      {"https://cp.example.test#top", ""},
      {"https://user@cp.example.test", ""},
      {"ftp://cp.example.test", ""},
      {"https://", ""},
      {"https://under_score.test", ""},
      {"https://sp ace.test", ""},
      {"https://b\xc3\xa4r.test", ""},
      {"cp.example.test", ""},
      {"https://" + std::string(193, 'a'), ""},  // 201 bytes
      {"https://" + std::string(192, 'a'), "https://" + std::string(192, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeOrigin(in), want) << in;
}

TEST(SignInState, StateCarriesOnlyACleanOrigin) {
  // A fixed source in place of the random one makes the state predictable: newState asks for 16
  // bytes and gets 32 characters.
  auto fixed = [](size_t n) { return std::string(2 * n, 'a'); };
  EXPECT_EQ(newState(fixed, ""), std::string(32, 'a'));
  const std::string s = newState(fixed, "http://127.0.0.1:8080");
  EXPECT_EQ(s, std::string(32, 'a') + "." + B64("http://127.0.0.1:8080"));
  EXPECT_EQ(stateOrigin(s), "http://127.0.0.1:8080");
  EXPECT_EQ(stateOrigin(std::string(32, 'a')), "");
  // The part before the dot is not examined, so "x" will do; what matters here is that a
  // well-encoded but unacceptable origin still comes back as "".
  EXPECT_EQ(stateOrigin("x." + B64("https://cp.test/path")), "");
  EXPECT_EQ(stateOrigin("x." + B64("https://bad_host.test")), "");
  EXPECT_EQ(stateOrigin("x.!!!not-base64"), "");
  EXPECT_EQ(stateOrigin("x." + B64("https://cp.test") + "="), "");
  // The port is part of the result, since diagnoseCallback compares host and port together.
  EXPECT_EQ(originHost("https://CP.Example.TEST:8443"), "cp.example.test:8443");
  EXPECT_EQ(originHost(""), "");
}

// Runs diagnoseCallback on hand-made requests, one row for each way a callback can be accepted or
// refused. No provider is needed, because the diagnosis reads only the query, the Host, the
// cookies and the configured public URL.
TEST(SignInState, DiagnosesCallbacks) {
  Config cfg = Fixture::DefaultConfig();
  // Two trailing slashes, while the rejections below are expected to carry the address with none,
  // so both must be stripped.
  cfg.OIDC.PublicURL = "https://cp.example.test//";
  Fixture f(cfg);
  authFlow flow(*f.st, cfg.OIDC, f.log.logger(), [](size_t n) { return std::string(2 * n, 'b'); }, {});
  const std::string C = "https://cp.example.test";
  const std::string state = std::string(32, 'b');
  const std::string from_ip = state + "." + B64("http://10.0.0.5:8080");
  // A row's browsing is filled only for "wrong_origin". In "started elsewhere" the request reaches
  // the console's own host, so the origin inside the state decides; in "returned elsewhere" the
  // state has none, so the Host decides. In "dirty origin in the state" the embedded origin is
  // dropped, the Host is tried instead and equals the console's, which leaves "no_state_cookie".
  struct Case {
    std::string name;
    std::string target;
    std::string host;
    std::vector<std::string> cookies;
    std::string reason;  // "" accepted
    std::string browsing;
  } cases[] = {
      {"accepted", "/auth/callback?state=" + state + "&code=c", "cp.example.test",
       {"tarno_oauth_state=" + state, "tarno_oauth_verifier=v"}, "", ""},
      {"no state", "/auth/callback?code=c", "cp.example.test", {}, "no_state_param", ""},
      {"empty state", "/auth/callback?state=&code=c", "cp.example.test", {}, "no_state_param", ""},
      {"started elsewhere", "/auth/callback?state=" + from_ip, "cp.example.test", {}, "wrong_origin",
       "http://10.0.0.5:8080"},
      {"returned elsewhere, no origin in the state", "/auth/callback?state=" + state, "10.0.0.5:8080",
       {}, "wrong_origin", "http://10.0.0.5:8080"},
      {"same host, cookie gone", "/auth/callback?state=" + state, "CP.example.test", {},
       "no_state_cookie", ""},
      {"explicit default port counts as another host", "/auth/callback?state=" + state +
       "." + B64("https://cp.example.test:443"), "cp.example.test", {}, "wrong_origin",
       "https://cp.example.test:443"},
      {"dirty origin in the state", "/auth/callback?state=x." + B64("https://a_b.test"),
       "cp.example.test", {}, "no_state_cookie", ""},
      {"empty state cookie", "/auth/callback?state=" + state, "cp.example.test",
       {"tarno_oauth_state="}, "no_state_cookie", ""},
      {"stale tab", "/auth/callback?state=" + state, "cp.example.test",
       {"tarno_oauth_state=" + std::string(32, 'c'), "tarno_oauth_verifier=v"}, "state_mismatch", ""},
      {"no verifier", "/auth/callback?state=" + state, "cp.example.test",
       {"tarno_oauth_state=" + state}, "no_verifier_cookie", ""},
      {"first cookie of a name counts", "/auth/callback?state=" + state, "cp.example.test",
       {"tarno_oauth_state=" + std::string(32, 'c'), "tarno_oauth_state=" + state}, "state_mismatch", ""},
  };
  for (const auto& c : cases) {
    auto r = httpserver::Request::Make("GET", c.target);
    ASSERT_TRUE(r);
    r->SetHost(c.host);
    // Each cookie becomes a Cookie header of its own, so the accepted row also shows that the
    // lookup reads past the first header. For a repeated name the order of these headers decides
    // which value counts.
    for (const auto& ck : c.cookies) r->MutableHeaders().Add("Cookie", ck);
    auto d = flow.diagnoseCallback(*r);
    if (c.reason.empty()) {
      EXPECT_FALSE(d.rejection) << c.name;
      EXPECT_EQ(d.verifier, "v") << c.name;
      continue;
    }
    // Must stop the test on failure, because the lines after it dereference the rejection.
    ASSERT_TRUE(d.rejection) << c.name;
    EXPECT_EQ(d.rejection->reason, c.reason) << c.name;
    EXPECT_EQ(d.rejection->browsing, c.browsing) << c.name;
    EXPECT_EQ(d.rejection->console, C) << c.name;
  }
}

// Compares the messages in full, so a change of wording in stateRejection::message has to be
// repeated here.
TEST(SignInState, RejectionMessagesAndLog) {
  testutil::LogCapture log;
  const std::string C = "https://cp.example.test";
  struct Case {
    std::string reason;
    std::string message;
  } cases[] = {
      {"wrong_origin",
       "this sign-in cannot be completed from here: it started at http://10.0.0.5:8080, but the "
       "console is served at https://cp.example.test, so the cookie holding the sign-in was set for "
       "the address you were browsing and was never sent to the one the identity provider returned "
       "you to. Open https://cp.example.test and sign in there."},
      {"no_state_param",
       "/auth/callback is where an identity provider returns a browser at the end of a sign-in, not "
       "a page to open: this request carried no sign-in to finish. Open https://cp.example.test and "
       "sign in from there."},
      {"state_mismatch",
       "this callback belongs to a sign-in that is no longer the one in progress: the state it "
       "carries is not the state this browser last started with, which is what a stale tab, a "
       "reloaded callback, or a second sign-in started meanwhile looks like. Sign in again from a "
       "fresh tab at https://cp.example.test."},
      {"no_state_cookie",
       "this sign-in cannot be completed: the cookie set when it started did not come back, so "
       "nothing here can match this callback to the flow it belongs to. A sign-in left unfinished "
       "for more than ten minutes expires, and a browser that blocks cookies for this site cannot "
       "complete one at all. Open the console at exactly https://cp.example.test and sign in again "
       "from a fresh tab."},
      {"no_verifier_cookie",
       "this sign-in cannot be completed: the browser returned the sign-in but not the PKCE verifier "
       "cookie that goes with it, so the authorization code cannot be exchanged. Sign in again from "
       "a fresh tab at https://cp.example.test."},
  };
  for (const auto& c : cases) {
    // Fills browsing for "wrong_origin" alone, as diagnoseCallback does.
    stateRejection rej{c.reason, c.reason == "wrong_origin" ? "http://10.0.0.5:8080" : "", C};
    EXPECT_EQ(rej.message(), c.message) << c.reason;
    rej.log(log.logger());
  }
  auto lines = log.Lines();
  // One record for each of the five rows. The indexes used next follow the order of the table: 0
  // is "wrong_origin" and 1 is "no_state_param", so reordering the rows breaks them.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].ends_with(
      "WARN oauth callback rejected reason=wrong_origin got_host=10.0.0.5:8080 want_host=cp.example.test"))
      << lines[0];
  // Matching the end of the line leaves out whatever precedes the level, and also proves that no
  // host fields follow the reason here.
  EXPECT_TRUE(lines[1].ends_with("WARN oauth callback rejected reason=no_state_param")) << lines[1];
}

// Either list is enough to admit an address, and two empty lists admit everyone. Comparing whole
// entries keeps "example.org" from admitting "sub.example.org" or "example.org.evil.test". In the
// last row the domain does not match but the identity does, so the address is admitted.
TEST(SignUp, AllowListsCompareWholeUnderCaseFolding) {
  struct Case {
    std::vector<std::string> domains, identities;
    std::string email;
    bool want;
  } cases[] = {
      {{}, {}, "anyone@anywhere.test", true},
      {{"example.org"}, {}, "alice@example.org", true},
      {{"example.org"}, {}, "alice@EXAMPLE.ORG", true},
      {{"EXAMPLE.org"}, {}, "alice@example.ORG", true},
      {{"example.org"}, {}, "alice@sub.example.org", false},
      {{"example.org"}, {}, "alice@example.org.evil.test", false},
      {{"example.org"}, {}, "\"a@b\"@example.org", true},  // the last "@" decides
      {{"example.org"}, {}, "alice@example.org@evil.test", false},
      {{"example.org"}, {}, "example.org", false},           // no "@"
      {{"example.org"}, {}, "alice@", false},
      {{"@example.org"}, {}, "alice@example.org", false},    // entries are not trimmed
      {{" example.org"}, {}, "alice@example.org", false},
      {{"b\xc3\xa4r.test"}, {}, "x@B\xc3\x84R.TEST", true},   // non-ASCII letters fold
      {{}, {"Alice@Example.org"}, "alice@example.org", true},
      {{}, {"alice@example.org"}, "bob@example.org", false},
      {{}, {"k@x.test"}, "\xe2\x84\xaa@x.test", true},          // Kelvin sign folds to k
      {{"example.org"}, {"bob@other.test"}, "bob@OTHER.test", true},
  };
  Fixture f;
  for (const auto& c : cases) {
    OIDCConfig o = Fixture::DefaultConfig().OIDC;
    o.AllowedDomains = c.domains;
    o.AllowedIdentities = c.identities;
    // The lists belong to the flow's configuration, so each row gets a flow of its own; the store
    // is shared, as signupAllowed is the only call made.
    authFlow flow(*f.st, o, f.log.logger(), [](size_t n) { return std::string(2 * n, 'a'); }, {});
    EXPECT_EQ(flow.signupAllowed(c.email), c.want) << c.email;
  }
  // The literals are split after \x9f because a hex escape takes in every hex digit that follows,
  // and "e" is one.
  EXPECT_TRUE(EqualFold("Stra\xc3\x9f" "e", "STRA\xc3\x9f" "E"));
  EXPECT_FALSE(EqualFold("strasse", "stra\xc3\x9f" "e"));  // simple folding: no expansion
  // A common prefix is not enough; both strings must end together.
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_TRUE(EqualFold("\xff", "\xfe"));  // both stand for U+FFFD
}

// A tenant is bound to issuer and subject, not to the email, and the allow lists are consulted
// only for a pair that has no tenant yet. Narrowing the lists therefore does not lock out someone
// who has already signed in.
TEST(SignUp, ABoundIdentityKeepsSigningIn) {
  Fixture f;
  OIDCConfig open = Fixture::DefaultConfig().OIDC;
  authFlow first(*f.st, open, f.log.logger(), [](size_t n) { return std::string(2 * n, 'a'); }, {});
  auto t = first.resolveTenant("https://idp.test", "sub-1", "alice@example.org");
  ASSERT_TRUE(t);
  OIDCConfig closed = open;
  closed.AllowedDomains = {"other.test"};
  // Uses the same store as the first flow, which is how it finds the binding made there; only the
  // lists differ.
  authFlow later(*f.st, closed, f.log.logger(), [](size_t n) { return std::string(2 * n, 'a'); }, {});
  // The new email is on neither list and differs from the first one, yet the same tenant must come
  // back.
  auto again = later.resolveTenant("https://idp.test", "sub-1", "changed@elsewhere.test");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *t);
  // An unknown subject does go through the lists: "example.org" is not "other.test", so it is
  // refused.
  auto refused = later.resolveTenant("https://idp.test", "sub-2", "bob@example.org");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errSignupNotAllowed));
}

// Logging out must both end the stored session and make the browser drop its cookie. The third
// address differs from the first only in the case of its scheme, and its cookie is expected
// without Secure, because the prefix is compared case-sensitively.
TEST(SignIn, LogoutClearsTheCookieAndTheSession) {
  for (std::string public_url : {"https://cp.example.test", "http://cp.example.test", "HTTPS://cp.example.test"}) {
    Config cfg = Fixture::DefaultConfig();
    cfg.OIDC.PublicURL = public_url;
    Fixture f(cfg);
    auto alice = f.SignUp("alice@example.test");
    auto auth = f.api->AuthHandler();
    const std::string secure = public_url.starts_with("https://") ? "; Secure" : "";
    // The order matters: the first pass ends the session, and the second shows that a logout
    // without a cookie gets the same status, body and header.
    for (bool with_cookie : {true, false}) {
      auto r = httpserver::Request::Make("POST", "/auth/logout");
      if (with_cookie) r->MutableHeaders().Add("Cookie", "tarno_session=" + alice.session);
      httpserver::Recorder w;
      auth(w, *r);
      EXPECT_EQ(w.status(), 204);
      EXPECT_EQ(w.body(), "");
      // Max-Age=0 makes the browser discard the cookie at once; the Path has to equal the one it
      // was set with, or the browser would treat this as a different cookie.
      EXPECT_EQ(w.headers().Get("Set-Cookie"),
                "tarno_session=; Path=/; Max-Age=0; HttpOnly" + secure + "; SameSite=Lax")
          << public_url;
    }
    auto gone = f.st->SessionTenant(alice.session);
    // Two separate checks: the store lookup itself succeeded, and it found no tenant for the
    // session.
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
  }
}

TEST(SignIn, ProviderDownAnswers503AndLeavesNothing) {
  Fixture f;  // the issuer is a closed port
  auto auth = f.api->AuthHandler();
  // The callback target brings no cookies, which diagnoseCallback would refuse with a 400 message.
  // Expecting 503 instead pins the order: the provider must be available before the callback is
  // judged.
  for (std::string target : {"/auth/login", "/auth/callback?state=x&code=y"}) {
    auto r = httpserver::Request::Make("GET", target);
    httpserver::Recorder w;
    auth(w, *r);
    EXPECT_EQ(w.status(), 503) << target;
    EXPECT_EQ(w.body(), "sign-in temporarily unavailable\n");
    // A login that cannot reach the provider must not leave state or verifier cookies behind.
    EXPECT_EQ(w.headers().Get("Set-Cookie"), "");
  }
  EXPECT_NE(f.log.All().find("WARN oidc discovery failed err="), std::string::npos);
  // An unknown path is answered 404 even while the provider is down, so it does not depend on
  // discovery.
  auto r = httpserver::Request::Make("GET", "/auth/other");
  httpserver::Recorder w;
  auth(w, *r);
  EXPECT_EQ(w.status(), 404);
}

}  // namespace
}  // namespace tarno::server::api
