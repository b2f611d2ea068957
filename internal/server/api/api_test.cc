// The API object in-process: route table, routing and user authentication, JSON decoding,
// the caller's identity and personal access tokens, over a real store.
#include "internal/server/api/api.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/server/api/api_testutil.h"
#include "internal/server/api/json.h"
#include "internal/server/api/routes.h"
#include "internal/server/api/types/types.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;
using testutil::Fixture;
using testutil::Cookie;
using testutil::Bearer;

// Checks the route table as data, without serving a request. A method and path are joined into one
// key such as "GET /api/v1/tokens", so the same path may appear under several methods, but a
// repeated pair makes the insert report false and fails the test.
TEST(RouteTable, DocumentsEveryRouteOnce) {
  auto rows = routeTable();
  // An assertion rather than an expectation, because the fixed indexes at the end, up to rows[38],
  // are valid only with all 39 rows present. Adding a route means changing this count and possibly
  // those indexes.
  ASSERT_EQ(rows.size(), 39u);
  std::set<std::string> patterns;
  const auto names = types::RecordNames();
  const std::set<std::string_view> records(names.begin(), names.end());
  int user = 0;
  for (const auto& r : rows) {
    EXPECT_TRUE(patterns.insert(std::string(r.Method) + " " + std::string(r.Path)).second) << r.Path;
    EXPECT_TRUE(r.Path.starts_with("/api/v1/")) << r.Path;
    EXPECT_FALSE(r.Doc.empty()) << r.Path;
    // Request and response are treated alike: an empty name means the route has no record in that
    // direction, and a name that is given must be one that types::RecordNames lists.
    for (const auto& rec : {r.Request, r.Response}) {
      if (!rec.Name.empty()) {
        EXPECT_TRUE(records.contains(rec.Name)) << r.Path << " " << rec.Name;
      }
    }
    // Ticket routes are the streams, and only they take a ticket.
    EXPECT_EQ(r.Auth == AuthTicket, r.Kind != KindJSON) << r.Path;
    if (r.Auth == AuthUser) ++user;
  }
  // Of the 39 rows, 35 require a signed-in user, leaving 4 with other kinds of authentication. A
  // route whose Auth value is changed by mistake shows up here even when the total stays the same.
  EXPECT_EQ(user, 35);
  EXPECT_EQ(rows[0].Path, "/api/v1/enroll");
  EXPECT_EQ(rows[38].Path, "/api/v1/tokens/{id}");
  EXPECT_EQ(rows[6].Query[0].Name, "force");
}

// Drives one table of requests through the full handler and compares status, body and Allow
// header. Alice never creates a token here, so a successful list is "[]" and the cases do not
// depend on their order.
TEST(Routing, AuthenticationAndUnknownRoutes) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  struct Case {
    std::string name;
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string body;
    std::string allow;
  };
  // A user row without a handler yet answers as an unknown path; while every row has one,
  // an unknown path stands in.
  std::pair<std::string, std::string> unserved{"GET", "/api/v1/nothing"};
  for (const Route& row : routeTable()) {
    if (row.Auth != AuthUser || row.handler != nullptr) continue;
    std::string path(row.Path);
    // Each placeholder becomes a literal segment, so "/api/v1/tokens/{id}" turns into
    // "/api/v1/tokens/x". Searching again from the start terminates because the replacement
    // contains no brace.
    for (auto at = path.find('{'); at != std::string::npos; at = path.find('{')) {
      path.replace(at, path.find('}', at) - at + 1, "x");
    }
    unserved = {std::string(row.Method), path};
    break;
  }
  // The cases fix the order of decisions. A bearer value with the tarno_pat_ prefix is judged
  // alone, so a bad one gives 401 even beside a valid cookie, while other Authorization values are
  // passed over in favour of the cookie. Under /api/v1/ the credential is checked before the path
  // is resolved, so an anonymous caller gets 401 for an unknown path and only a signed-in one sees
  // 404. A known path with an unsupported method gives 405 and lists the allowed ones, HEAD
  // included.
  const Case cases[] = {
      {"no credential", "GET", "/api/v1/tokens", {}, 401, "sign in required\n", ""},
      {"session cookie", "GET", "/api/v1/tokens", {Cookie(alice.session)}, 200, "[]\n", ""},
      {"unknown session", "GET", "/api/v1/tokens", {Cookie(std::string(64, 'a'))}, 401,
       "sign in required\n", ""},
      {"bad token beats a valid cookie", "GET", "/api/v1/tokens",
       {Bearer("tarno_pat_" + std::string(64, '0')), Cookie(alice.session)}, 401, "invalid token\n", ""},
      {"bearer without the prefix falls to the cookie", "GET", "/api/v1/tokens",
       {"Authorization: Bearer abc", Cookie(alice.session)}, 200, "[]\n", ""},
      {"another scheme falls to the cookie", "GET", "/api/v1/tokens",
       {"Authorization: Basic tarno_pat_x", Cookie(alice.session)}, 200, "[]\n", ""},
      {"bearer in another case is no token", "GET", "/api/v1/tokens",
       {"Authorization: bearer tarno_pat_" + std::string(64, '0')}, 401, "sign in required\n", ""},
      {"GET enroll without credentials", "GET", "/api/v1/enroll", {}, 401, "sign in required\n", ""},
      {"GET enroll with credentials", "GET", "/api/v1/enroll", {Cookie(alice.session)}, 404,
       "not found\n", ""},
      {"unknown path", "GET", "/api/v1/nothing", {}, 401, "sign in required\n", ""},
      {"unknown path signed in", "GET", "/api/v1/nothing", {Cookie(alice.session)}, 404, "not found\n", ""},
      {"a route not served yet", unserved.first, unserved.second, {Cookie(alice.session)}, 404,
       "not found\n", ""},
      {"outside v1", "GET", "/api/v2/tokens", {Cookie(alice.session)}, 404, "not found\n", ""},
      {"method not allowed", "PUT", "/api/v1/tokens", {Cookie(alice.session)}, 405,
       "method not allowed\n", "GET, HEAD, POST"},
  };
  for (const auto& c : cases) {
    auto w = f.Serve(c.method, c.target, c.headers);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(w.headers().Get("Allow"), c.allow) << c.name;
    if (c.status >= 400) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

// Exercises Inspect, which decides from method, target and headers before a body exists. It can
// answer at once or let the request through with a body limit.
TEST(Routing, HeadDecisionsBeforeTheBody) {
  Fixture f;
  // Builds a request from "Name: value" lines and returns it by value, so the decision under test
  // sees a head and no body.
  auto head = [](std::string method, std::string target, std::vector<std::string> headers) {
    auto r = httpserver::Request::Make(method, target);
    for (const auto& h : headers) {
      auto colon = h.find(": ");
      r->MutableHeaders().Add(h.substr(0, colon), h.substr(colon + 2));
    }
    return *r;
  };
  auto none = f.handler.Inspect(head("POST", "/api/v1/tokens", {}));
  ASSERT_TRUE(none.answer);
  EXPECT_EQ(none.answer->status, 401);
  EXPECT_EQ(none.answer->message, "sign in required");
  // Both credentials are made up, yet neither is refused: at this stage their presence is enough,
  // and whether they are valid is settled later by the handler.
  for (const auto& creds : {std::vector<std::string>{"Cookie: tarno_session=x"},
                            std::vector<std::string>{"Authorization: Bearer tarno_pat_x"}}) {
    auto d = f.handler.Inspect(head("POST", "/api/v1/tokens", creds));
    EXPECT_FALSE(d.answer);
    EXPECT_EQ(d.max_body_bytes, std::optional<size_t>(kMaxJSONBodyBytes));
    // A body over the limit is still handed to the handler, marked as cut short, instead of being
    // answered with 413. The handler then gives its own 400, as the DecodeJSON cases show.
    EXPECT_TRUE(d.pass_oversized);
  }
  // A bearer value that is no personal access token gets no pass without a cookie.
  EXPECT_TRUE(f.handler.Inspect(head("GET", "/api/v1/me", {"Authorization: Bearer abc"})).answer);
}

// Uses token creation as the probe for the shared JSON decoding: a body that decodes to a record
// with a name gives 201, and each kind of undecodable body gives the same 400 text.
TEST(DecodeJSON, RefusesWhatIsNotOneRecord) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  // Well-formed JSON whose name alone fills the limit. The 11 bytes of punctuation and key around
  // it push the body over, so size is the only ground for refusing it.
  const std::string big = R"({"name":")" + std::string(kMaxJSONBodyBytes, 'x') + R"("})";
  struct Case {
    std::string name;
    std::string body;
    bool cut_short;
    int status;
  } cases[] = {
      {"empty", "", false, 400},
      {"not JSON", "name=x", false, 400},
      {"wrong shape", "[1,2]", false, 400},
      {"wrong type", R"({"name":"a","ttl_seconds":"5"})", false, 400},
      {"fraction", R"({"name":"a","ttl_seconds":1.5})", false, 400},
      {"raw invalid UTF-8", "{\"name\":\"a\xff\"}", false, 400},
      {"lone surrogate escape", R"({"name":"a\ud800"})", false, 400},
      {"over the limit", big, false, 400},
      {"cut short by the server", "", true, 400},
      {"unknown keys ignored", R"({"name":"a","colour":"blue"})", false, 201},
      {"keys without case", R"({"NAME":"b"})", false, 201},
      {"only the first value is read", R"({"name":"c"} trailing {"garbage)", false, 201},
  };
  for (const auto& c : cases) {
    // Serve does not consult Inspect, so the oversized body reaches the handler whole and the
    // decoder's own limit is what gets tested. The cut-short case passes an empty body with just
    // the flag set.
    auto w = f.Serve("POST", "/api/v1/tokens", {Cookie(alice.session)}, c.body, c.cut_short);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    if (c.status == 400) {
      EXPECT_EQ(w.body(), "bad request\n") << c.name;
    }
  }
}

// Follows tokens through their life in one fixture: refused creations, two successful ones,
// listing, use, revocation and the audit rows left behind. The steps build on each other, since
// later checks rely on the exact number of tokens and on how far the clock has moved.
TEST(Tokens, CreateListUseAndRevoke) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  auto bob = f.SignUp("bob@example.test");
  const std::vector<std::string> as_alice = {Cookie(alice.session)};

  // The bounds are tested one step outside on either side: -1 and 3153600001. A missing name gets
  // the same answer as an empty one.
  struct Bad {
    std::string body;
    std::string answer;
  } bad[] = {
      {R"({"name":"","ttl_seconds":0})", "name is required\n"},
      {R"({"ttl_seconds":5})", "name is required\n"},
      {R"({"name":"x","ttl_seconds":3153600001})", "ttl_seconds must be between 0 and 3153600000\n"},
      {R"({"name":"x","ttl_seconds":-1})", "ttl_seconds must be between 0 and 3153600000\n"},
  };
  for (const auto& b : bad) {
    auto w = f.Serve("POST", "/api/v1/tokens", as_alice, b.body);
    EXPECT_EQ(w.status(), 400) << b.body;
    EXPECT_EQ(w.body(), b.answer) << b.body;
  }

  // The largest accepted lifetime is 100 years of 365 days: 100 * 365 * 86400 = 3153600000
  // seconds.
  auto longest = f.Serve("POST", "/api/v1/tokens", as_alice, R"({"name":"century","ttl_seconds":3153600000})");
  ASSERT_EQ(longest.status(), 201) << longest.body();
  EXPECT_EQ(longest.headers().Get("Content-Type"), "application/json");
  auto lj = base::JsonParse(longest.body());
  ASSERT_TRUE(lj);
  // The fake clock stands still during the request, so the expiry can be compared exactly instead
  // of within a tolerance.
  EXPECT_EQ((*lj)["expires_at"], base::FormatTime(f.clock.Now() + std::chrono::seconds(3153600000)));

  // Gives the second token a later creation time than the first, which makes the newest-first
  // order checked below unambiguous.
  f.clock.Advance(1s);
  auto forever = f.Serve("POST", "/api/v1/tokens", as_alice, R"({"name":"<ci>&co","ttl_seconds":0})");
  ASSERT_EQ(forever.status(), 201);
  EXPECT_NE(forever.body().find(R"("name":"\u003cci\u003e\u0026co")"), std::string::npos) << forever.body();
  auto fj = *base::JsonParse(forever.body());
  const std::string secret = fj["token"];
  const std::string id = fj["id"];
  // A lifetime of 0 means no expiry, shown as an empty string and not as a time equal to the
  // creation time.
  EXPECT_EQ(fj["expires_at"], "");
  EXPECT_EQ(secret.rfind("tarno_pat_", 0), 0u);
  // The 10 characters of "tarno_pat_" plus 64 more.
  EXPECT_EQ(secret.size(), 74u);

  // Listed newest first, never with the secret; unused so far.
  auto list = f.Serve("GET", "/api/v1/tokens", as_alice);
  ASSERT_EQ(list.status(), 200);
  // Searches for the part after the 10-character prefix, so the check also catches a listing that
  // shows the secret without its prefix.
  EXPECT_EQ(list.body().find(secret.substr(10)), std::string::npos);
  auto items = *base::JsonParse(list.body());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], id);
  EXPECT_EQ(items[0]["last_used_at"], "");
  EXPECT_EQ(items[0]["expires_at"], "");
  EXPECT_EQ(items[1]["name"], "century");

  // One use records its time; the token authenticates as alice.
  f.clock.Advance(5s);
  auto me = f.Serve("GET", "/api/v1/me", {Bearer(secret)});
  ASSERT_EQ(me.status(), 200);
  EXPECT_EQ(me.body(), R"({"email":"alice@example.test","ssh_gate":"","tenant":"alice"})" "\n");
  auto used = *base::JsonParse(f.Serve("GET", "/api/v1/tokens", as_alice).body());
  // The clock moved 5 seconds after creation and has not moved since the /me request, so this time
  // can only come from that use.
  EXPECT_EQ(used[0]["last_used_at"], base::FormatTime(f.clock.Now()));

  // Bob cannot see or revoke it: the same 404 as an unknown id.
  EXPECT_EQ(f.Serve("GET", "/api/v1/tokens", {Cookie(bob.session)}).body(), "[]\n");
  auto foreign = f.Serve("DELETE", "/api/v1/tokens/" + id, {Cookie(bob.session)});
  EXPECT_EQ(foreign.status(), 404);
  EXPECT_EQ(foreign.body(), "not found\n");
  // An id that no token has, asked for by alice herself. It gives the same status as bob's attempt
  // on a real id, so the answer does not reveal whether an id exists.
  EXPECT_EQ(f.Serve("DELETE", "/api/v1/tokens/" + std::string(32, 'f'), as_alice).status(), 404);

  // Revoked: 204, then the token stops working at once, and a second revoke is 404.
  EXPECT_EQ(f.Serve("DELETE", "/api/v1/tokens/" + id, as_alice).status(), 204);
  auto refused = f.Serve("GET", "/api/v1/me", {Bearer(secret)});
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.body(), "invalid token\n");
  EXPECT_EQ(f.Serve("DELETE", "/api/v1/tokens/" + id, as_alice).status(), 404);
  // Revoking keeps the row: the token stays first in the list and gains a revocation time.
  auto after = *base::JsonParse(f.Serve("GET", "/api/v1/tokens", as_alice).body());
  EXPECT_EQ(after[0]["revoked_at"], base::FormatTime(f.clock.Now()));

  // The audit trail names the tokens, never their secrets.
  auto audit = f.st->ListAudit("alice", 10);
  ASSERT_TRUE(audit);
  // Two mints and one revoke. The four refused creations, the failed revocations and bob's attempt
  // add no rows to alice's trail, and rows come newest first.
  ASSERT_EQ(audit->size(), 3u);
  EXPECT_EQ((*audit)[0].Action, "api-token.revoke");
  EXPECT_EQ((*audit)[0].Detail, R"({"token_id":")" + id + R"("})");
  EXPECT_EQ((*audit)[1].Action, "api-token.mint");
  // The audit detail keeps <, > and & as they are, unlike the HTTP response, so the two texts
  // cannot be compared byte for byte.
  EXPECT_EQ((*audit)[1].Detail, R"({"name":"<ci>&co","token_id":")" + id + R"("})");
}

TEST(Tokens, ExpiredTokensStopAuthenticating) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  auto w = f.Serve("POST", "/api/v1/tokens", {Cookie(alice.session)}, R"({"name":"short","ttl_seconds":60})");
  ASSERT_EQ(w.status(), 201);
  const std::string secret = (*base::JsonParse(w.body()))["token"];
  EXPECT_EQ(f.Serve("GET", "/api/v1/me", {Bearer(secret)}).status(), 200);
  // Moves to exactly the expiry time. The token is already refused then, so it is valid strictly
  // before created + 60 s.
  f.clock.Advance(60s);
  EXPECT_EQ(f.Serve("GET", "/api/v1/me", {Bearer(secret)}).body(), "invalid token\n");
}

// The tenant name comes from the part of the address before the @, lower-cased and with the dot
// turned into a hyphen, while the address itself is returned as it was given.
TEST(Me, NamesTheTenantAndTheGate) {
  Fixture f;
  auto alice = f.SignUp("Alice.Smith@example.test");
  EXPECT_EQ(f.Serve("GET", "/api/v1/me", {Cookie(alice.session)}).body(),
            R"({"email":"Alice.Smith@example.test","ssh_gate":"","tenant":"alice-smith"})" "\n");
  // Set after the API was built and its handler taken, so the gate address has to be read when a
  // request is served and not copied when the handler is made.
  f.api->SetSSHGate("gate.example.test:2222");
  EXPECT_EQ(f.Serve("GET", "/api/v1/me", {Cookie(alice.session)}).body(),
            R"({"email":"Alice.Smith@example.test","ssh_gate":"gate.example.test:2222","tenant":"alice-smith"})" "\n");
}

// Wraps a handler outside the route table, as another endpoint would use UserAuth. The captured
// string tells whether the inner handler ran and which tenant it saw.
TEST(UserAuth, PutsThePrincipalOnTheRequest) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  std::string seen = "unset";
  auto wrapped = f.api->UserAuth([&](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    seen = TenantFromContext(r);
    w.WriteHeader(204);
  });
  auto r = httpserver::Request::Make("POST", "/mcp");
  httpserver::Recorder denied;
  wrapped(denied, *r);
  EXPECT_EQ(denied.status(), 401);
  // Still "unset", so the refusal was written without calling the inner handler.
  EXPECT_EQ(seen, "unset");
  EXPECT_EQ(TenantFromContext(*r), "");
  r->MutableHeaders().Add("Cookie", "tarno_session=" + alice.session);
  httpserver::Recorder ok;
  wrapped(ok, *r);
  EXPECT_EQ(ok.status(), 204);
  EXPECT_EQ(seen, "alice");
}

TEST(Helpers, URLClientIPAndTokenHashPrefix) {
  struct Case {
    std::string public_url, path, want;
  } cases[] = {
      {"https://cp.example", "/api/v1/delegations", "https://cp.example/api/v1/delegations"},
      {"https://cp.example///", "/api/v1/x", "https://cp.example/api/v1/x"},
      {"", "/api/v1/x", "/api/v1/x"},
  };
  for (const auto& c : cases) {
    // Each case needs its own fixture because the configuration is handed over when the API is
    // constructed. The cases show that all trailing slashes are dropped and that an empty public
    // URL leaves the bare path.
    Config cfg = Fixture::DefaultConfig();
    cfg.OIDC.PublicURL = c.public_url;
    Fixture f(cfg);
    EXPECT_EQ(f.api->URL(c.path), c.want) << c.public_url;
  }
  auto r = httpserver::Request::Make("GET", "/");
  // The port is cut off and IPv6 brackets are removed. Text that has no such form is returned
  // unchanged instead of becoming empty.
  for (auto [remote, want] : std::vector<std::pair<std::string, std::string>>{
           {"192.0.2.1:555", "192.0.2.1"}, {"[2001:db8::1]:80", "2001:db8::1"}, {"weird", "weird"}}) {
    r->SetRemoteAddr(remote);
    EXPECT_EQ(clientIP(*r), want);
  }
  // The first 8 hex digits of the SHA-256 of "abc".
  EXPECT_EQ(tokenHashPrefix("abc"), "ba7816bf");
}

}  // namespace
}  // namespace tarno::server::api
