// The in-process transport and the bearer rule against the real API handler over a real
// store (api_testutil's Fixture), and against small handlers of our own where the API has
// no route that misbehaves.
#include <chrono>
#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/wait_testutil.h"
#include "internal/server/api/api_testutil.h"
#include "internal/server/api/client/client.h"
#include "internal/server/mcphttp/mcphttp.h"

namespace tarno::server::mcphttp {
namespace {

using api::client::Client;
using api::client::HttpRequest;
using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

// Members are initialised in the order they are declared, and each needs earlier ones: alice signs
// up in f, token belongs to alice's tenant, and inproc calls f's handler. Reordering them would
// read members not yet built.
struct Caller {
  api::testutil::Fixture f;
  api::testutil::Fixture::SignedIn alice = f.SignUp("alice@example.test");
  // The ASSERT macros return from a void function and cannot be used in this initialiser, so a
  // failure is thrown and gtest reports it against the test.
  std::string token = [this] {
    auto t = f.st->CreateAPIToken(alice.tenant, "mcp", 0ns);
    if (!t) throw std::runtime_error(t.error().Text());
    return t->Secret;
  }();
  std::shared_ptr<api::client::Transport> inproc = InProcess(f.handler);

  // The token is taken as given, even when empty or carrying another scheme, which BearerRule
  // relies on. The clients share one transport, so the token is all that sets them apart.
  Client As(std::string tok) const {
    Client c;
    c.base_url = std::string(kInProcessOrigin);
    c.token = std::move(tok);
    c.transport = inproc;
    return c;
  }
};

TEST(InProcess, CallsTheAPIAsTheTokensTenant) {
  Caller k;
  k.f.AddUserCA(k.alice.tenant);
  auto cas = k.As(k.token).ListUserCAs(kBg, "");
  ASSERT_TRUE(cas) << cas.error().Text();
  ASSERT_EQ(cas->size(), 1u);
  EXPECT_EQ((*cas)[0].pubkey, api::testutil::kUserCA);

  // Another tenant's CA list is out of reach.
  auto bob = k.f.SignUp("bob@example.test");
  auto other = k.As(k.token).ListUserCAs(kBg, bob.tenant);
  ASSERT_FALSE(other);
  // The status is 403 and not 401: the token is accepted, but it does not open bob's tenant.
  EXPECT_EQ(other.error().As<api::client::Error>()->status, 403);

  // A refusal keeps the API's own line, with the escaped path.
  auto gone = k.As(k.token).DeleteVM(kBg, "no/such?vm");
  ASSERT_FALSE(gone);
  // The slash becomes %2F and the question mark %3F, so the name stays a single path segment and
  // does not turn into a longer path with a query.
  EXPECT_EQ(gone.error().Text(), "client: DELETE /api/v1/vms/no%2Fsuch%3Fvm: 404: not found");
}

TEST(InProcess, A204AnswerHasNoBody) {
  Caller k;
  k.f.AddUserCA(k.alice.tenant);
  // The request is built by hand and given straight to the transport, so that the raw status and
  // body can be checked.
  HttpRequest req{"DELETE",
                  std::string(kInProcessOrigin) + "/api/v1/tenants/" + k.alice.tenant + "/user-cas",
                  {{"Authorization", "Bearer " + k.token}, {"Content-Type", "application/json"}},
                  R"({"public_key":")" + api::testutil::kUserCA + R"("})"};
  auto resp = k.inproc->RoundTrip(kBg, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 204);
  EXPECT_EQ(resp->body, "");
  // The empty list shows that the DELETE and its JSON body reached the API, which an empty 204
  // alone would not.
  auto cas = k.As(k.token).ListUserCAs(kBg, "");
  ASSERT_TRUE(cas);
  EXPECT_TRUE(cas->empty());
}

TEST(InProcess, TheAPIsBodyLimitHoldsInProcessToo) {
  Caller k;
  // The filler alone is as long as the limit and the JSON around it adds 11 bytes, so the body is
  // just over.
  const std::string big = R"({"name":")" + std::string(api::kMaxJSONBodyBytes, 'x') + R"("})";
  HttpRequest req{"POST", std::string(kInProcessOrigin) + "/api/v1/tokens",
                  {{"Authorization", "Bearer " + k.token}, {"Content-Type", "application/json"}},
                  big};
  auto resp = k.inproc->RoundTrip(kBg, req);
  ASSERT_TRUE(resp);
  // RoundTrip's own answer to an oversized body would be 413 with another text; a 400 shows that
  // the API's own refusal came through.
  EXPECT_EQ(resp->status, 400);
  EXPECT_EQ(resp->body, "bad request\n");
}

// Each case is checked twice: the string that bearer returns, then what the API answers when a
// client uses that string as its token.
TEST(InProcess, BearerRule) {
  Caller k;
  struct Case {
    std::string name;
    // Without a value no header is added at all, which must give the same empty token as a header
    // holding only the prefix.
    std::optional<std::string> header;
    std::string token;
    int status;  // of GET /api/v1/vms made in-process with that token
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"no header", std::nullopt, "", 401, "sign in required"},
      {"exactly Bearer and a blank", "Bearer ", "", 401, "sign in required"},
      {"a personal access token", "Bearer " + k.token, k.token, 200, ""},
      {"another scheme goes on whole", "Basic " + k.token, "Basic " + k.token, 401,
       "sign in required"},
      {"the scheme is case-sensitive", "bearer " + k.token, "bearer " + k.token, 401,
       "sign in required"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = httpserver::Request::Make("POST", "/mcp");
    ASSERT_TRUE(r);
    if (tc.header) r->MutableHeaders().Add("Authorization", *tc.header);
    EXPECT_EQ(bearer(*r), tc.token);
    auto vms = k.As(bearer(*r)).ListVMs(kBg);
    if (tc.status == 200) {
      EXPECT_TRUE(vms) << vms.error().Text();
      // A successful result has no error to examine, so the checks below are for refusals only.
      continue;
    }
    ASSERT_FALSE(vms);
    const auto* e = vms.error().As<api::client::Error>();
    // A failure that is not an API answer, such as one from the transport, must stop the test here
    // before the pointer is read.
    ASSERT_NE(e, nullptr) << vms.error().Text();
    EXPECT_EQ(e->status, tc.status);
    EXPECT_EQ(e->body, tc.refusal);
  }
}

// Each route tests one recorder rule: /twice that the first status wins, /plain that a write fixes
// 200 and makes the later 418 too late, /silent that an untouched answer is 200. For /nocontent
// the recorder does hold the text; RoundTrip leaves it out because of the 204.
TEST(InProcess, RecordsWhatTheHandlerWrote) {
  httpserver::Router h;
  ASSERT_TRUE(h.Handle("/twice", [](httpserver::ResponseWriter& w, const httpserver::Request&) {
    w.Headers().Set("X-Seen", "1");
    w.WriteHeader(201);
    w.WriteHeader(500);
    (void)w.Write("made");
  }));
  ASSERT_TRUE(h.Handle("/plain", [](httpserver::ResponseWriter& w, const httpserver::Request&) {
    (void)w.Write("ok");
    w.WriteHeader(418);
  }));
  ASSERT_TRUE(h.Handle("/silent", [](httpserver::ResponseWriter&, const httpserver::Request&) {}));
  ASSERT_TRUE(h.Handle("/nocontent", [](httpserver::ResponseWriter& w, const httpserver::Request&) {
    w.WriteHeader(204);
    (void)w.Write("dropped");
  }));
  auto t = InProcess(h);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const Case& tc : std::vector<Case>{{"/twice", 201, "made"},
                                          {"/plain", 200, "ok"},
                                          {"/silent", 200, ""},
                                          {"/nocontent", 204, ""}}) {
    auto resp = t->RoundTrip(kBg, {"GET", "http://ignored.example" + tc.path, {}, ""});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, tc.status) << tc.path;
    EXPECT_EQ(resp->body, tc.body) << tc.path;
  }
  auto resp = t->RoundTrip(kBg, {"GET", "http://x/twice", {}, ""});
  ASSERT_TRUE(resp);
  // Exactly one header means the transport adds none of its own, not even a content type, to what
  // the handler set.
  ASSERT_EQ(resp->headers.size(), 1u);
  EXPECT_EQ(resp->headers[0], (std::pair<std::string, std::string>{"X-Seen", "1"}));

  auto ws = t->DialWebSocket(kBg, "ws://x/");
  EXPECT_FALSE(ws);
}

// The in-process request runs under the caller's context: when the MCP client leaves, a
// handler waiting on its request ends.
TEST(InProcess, TheCallersContextReachesTheHandler) {
  httpserver::Router h;
  // Atomic because the handler sets it on the test's thread while the leave thread polls it.
  std::atomic<bool> started{false};
  ASSERT_TRUE(h.Handle("/wait", [&](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    started = true;
    r.Ctx().Wait();
    w.WriteHeader(503);
  }));
  auto t = InProcess(h);
  const base::Context ctx = kBg.WithCancel();
  // Cancelling only once the handler has started makes sure that a running handler is interrupted,
  // not a request that began cancelled. The thread is declared after the things it refers to, so
  // it is joined before they go.
  std::jthread leave([&] {
    if (base::testutil::WaitUntil([&] { return started.load(); }, 10s)) ctx.Cancel();
  });
  auto resp = t->RoundTrip(ctx, {"GET", "http://x/wait", {}, ""});
  ASSERT_TRUE(resp);
  // RoundTrip does not watch the context itself, so a 503 proves that the handler woke from its
  // wait and finished.
  EXPECT_EQ(resp->status, 503);
}

}  // namespace
}  // namespace tarno::server::mcphttp
