// Black-box tests of the browser sign-in: the real server and the real development
// provider (tarno-devoidc), driven by a browser that keeps cookies and follows redirects
// by hand.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/wait_testutil.h"
#include "test/e2e/browser.h"
#include "test/e2e/fleet.h"
#include "test/e2e/process.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The users file of the development provider. SignIn picks an entry by its login; "fault" makes
// the provider misbehave for that user, and "alg" changes the signing algorithm. Entries with a
// token fault share the subject "x", while those meant to sign in have subjects of their own, so
// they stay separate identities. "strverified" carries the string "true" where the others have a
// boolean.
const char kUsers[] = R"({"users":[
 {"login":"dev","claims":{"sub":"dev-1","email":"dev@example.test","email_verified":true}},
 {"login":"ec","alg":"ES256","claims":{"sub":"ec-1","email":"ec@example.test","email_verified":true}},
 {"login":"iss","fault":"wrong_iss","claims":{"sub":"x","email":"x@example.test","email_verified":true}},
 {"login":"aud","fault":"wrong_aud","claims":{"sub":"x","email":"x@example.test","email_verified":true}},
 {"login":"exp","fault":"expired","claims":{"sub":"x","email":"x@example.test","email_verified":true}},
 {"login":"sig","fault":"bad_signature","claims":{"sub":"x","email":"x@example.test","email_verified":true}},
 {"login":"none","fault":"alg_none","claims":{"sub":"x","email":"x@example.test","email_verified":true}},
 {"login":"hs","fault":"hs256_rsa_pubkey","claims":{"sub":"x","email":"x@example.test","email_verified":true}},
 {"login":"kid","fault":"unknown_kid","claims":{"sub":"x","email":"x@example.test","email_verified":true}},
 {"login":"noid","fault":"no_id_token","claims":{"sub":"x","email":"x@example.test","email_verified":true}},
 {"login":"basic","fault":"basic_refused","claims":{"sub":"b-1","email":"b@example.test","email_verified":true}},
 {"login":"noemail","claims":{"sub":"n-1","email_verified":true}},
 {"login":"unverified","claims":{"sub":"u-1","email":"u@example.test","email_verified":false}},
 {"login":"strverified","claims":{"sub":"s-1","email":"s@example.test","email_verified":"true"}},
 {"login":"outsider","claims":{"sub":"o-1","email":"o@elsewhere.test","email_verified":true}}
]})";

// Holds the two processes and the three addresses they share. The addresses are fixed in SetUp
// because each side names the other: the provider is told the server's callback, and the server is
// told the provider's issuer. They stay the same for the whole test, so either process can be
// stopped and started again under the same name, with the same database and users file.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("tarno-signin-");
    http_ = "127.0.0.1:" + std::to_string(FreePort());
    quic_ = "127.0.0.1:" + std::to_string(FreePort(true));
    idp_ = "127.0.0.1:" + std::to_string(FreePort());
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "users.json").string(), kUsers, 0600));
  }
  void TearDown() override {
    // Both processes are let go before the directory holding their files is removed.
    server_.reset();
    idp_proc_.reset();
    fs::remove_all(dir_);
  }

  // Calling it again starts a provider on the same address. The new process is created before the
  // old one is released, so the caller has to stop the old one and wait for its exit first.
  void StartProvider(const std::string& secret = "") {
    std::vector<std::string> argv{BuiltProgram("tools/devoidc/tarno-devoidc"), "-listen", idp_,
                                  "-client-id", "tarno", "-redirect-uri",
                                  "http://" + http_ + "/auth/callback", "-users",
                                  (dir_ / "users.json").string()};
    if (!secret.empty()) argv.insert(argv.end(), {"-client-secret", secret});
    idp_proc_ = std::make_unique<Process>(argv);
    ASSERT_TRUE(idp_proc_->WaitForStdoutLine("listening ", 20s)) << idp_proc_->Stderr();
  }

  // `oidc_extra` goes inside the oidc object and needs its own leading comma. The sample object is
  // cut out from its key to the first closing brace after it: {"a":1,"oidc":{"x":2},"b":3} leaves
  // {"a":1 and ,"b":3} with the new object between them. This works only while the sample oidc
  // object has no object nested in it. As with the provider, a running server must have exited
  // before another start.
  void StartServer(const std::string& oidc_extra = "", const std::string& public_url = "") {
    const std::string pub = public_url.empty() ? "http://" + http_ : public_url;
    // Debug level makes the later searches for secrets in the log count: they cover the most
    // talkative setting used here.
    std::string cfg = ServerConfig(http_, quic_, (dir_ / "tarno.db").string(), ",\"log_level\":\"debug\"");
    // Replace the sample oidc object with one for this provider.
    cfg = cfg.substr(0, cfg.find(",\"oidc\":")) + ",\"oidc\":{\"issuer\":\"http://" + idp_ +
          "\",\"client_id\":\"tarno\",\"public_url\":\"" + pub + "\"" + oidc_extra + "}" +
          cfg.substr(cfg.find("}", cfg.find(",\"oidc\":")) + 1);
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "server.json").string(), cfg, 0600));
    server_ = std::make_unique<Process>(std::vector<std::string>{
        BuiltProgram("cmd/tarno-server/tarno-server"), "-config", (dir_ / "server.json").string()});
    ASSERT_TRUE(server_->WaitForLine("INFO http listening", 20s)) << server_->Stderr();
    const int port = std::stoi(http_.substr(http_.find(':') + 1));
    // The log line alone does not prove that the port accepts connections, so this waits for a
    // first answer.
    base::testutil::WaitUntil([&] { return HttpRequest(port, "GET", "/livez").has_value(); }, 2s,
                              20ms);
  }

  std::string U(const std::string& path) { return "http://" + http_ + path; }

  // Login, the provider, and the callback, as user `login`; the callback's answer.
  HttpResponse SignIn(Browser& b, const std::string& login) {
    auto l = b.Go("GET", U("/auth/login"));
    EXPECT_TRUE(l && l->status == 302);
    // The login hint is appended with "&", which relies on the redirect already carrying a query.
    // The provider then answers for that user without a login page.
    auto a = b.Go("GET", l->Header("location") + "&login_hint=" + login);
    EXPECT_TRUE(a && a->status == 302) << (a ? a->body : "");
    // The callback needs the same browser that began the sign-in, since its jar holds the state
    // and verifier cookies set in the first step.
    auto c = b.Go("GET", a->Header("location"));
    EXPECT_TRUE(c);
    return c ? *c : HttpResponse{};
  }

  fs::path dir_;
  std::string http_, quic_, idp_;
  std::unique_ptr<Process> idp_proc_, server_;
};

TEST_F(SignInTest, SignInMeLogout) {
  StartProvider();
  StartServer();
  Browser b;
  auto l = b.Go("GET", U("/auth/login"));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->status, 302);
  for (const char* name : {"tarno_oauth_state", "tarno_oauth_verifier"}) {
    ASSERT_TRUE(b.jar().contains(name)) << name;
    const auto& c = b.jar()[name];
    // 600 seconds: a sign-in has ten minutes to come back. The cookies are not Secure because the
    // console's address is plain http here; SecureCookiesForAnHTTPSConsole covers the other case.
    EXPECT_EQ(c.max_age, "600") << name;
    EXPECT_EQ(c.path, "/");
    EXPECT_TRUE(c.http_only);
    EXPECT_FALSE(c.secure);
    EXPECT_EQ(c.same_site, "Lax");
  }
  // No login hint this time; the provider answers as "dev", the first entry of kUsers, which the
  // reply of /api/v1/me below confirms.
  auto a = b.Go("GET", l->Header("location"));
  ASSERT_TRUE(a && a->status == 302);
  auto c = b.Go("GET", a->Header("location"));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->status, 302) << c->body;
  EXPECT_EQ(c->Header("location"), "/");
  EXPECT_FALSE(b.jar().contains("tarno_oauth_state")) << "cleared with Max-Age=0";
  EXPECT_FALSE(b.jar().contains("tarno_oauth_verifier"));
  ASSERT_TRUE(b.jar().contains("tarno_session"));
  // A copy, since logging out removes the cookie from the jar and the old value is needed again
  // afterwards.
  const BrowserCookie session = b.jar()["tarno_session"];
  // 2592000 seconds are 30 days of 86400 seconds.
  EXPECT_EQ(session.max_age, "2592000");
  EXPECT_TRUE(session.http_only);
  EXPECT_EQ(session.value.size(), 64u);

  auto me = b.Go("GET", U("/api/v1/me"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  // The newline is a literal of its own because a raw string does not interpret escapes.
  EXPECT_EQ(me->body, R"({"email":"dev@example.test","ssh_gate":"","tenant":"dev"})" "\n");
  EXPECT_EQ(me->Header("content-type"), "application/json");

  // A replayed callback: the sign-in cookies are gone, the host is the console's.
  auto replay = b.Go("GET", a->Header("location"));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 400);
  // rfind with position 0 can match only at the start, so this asks whether the body begins with
  // the text.
  EXPECT_EQ(replay->body.rfind("this sign-in cannot be completed: the cookie set when it started", 0), 0u);

  auto out = b.Go("POST", U("/auth/logout"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  EXPECT_FALSE(b.jar().contains("tarno_session"));
  b.jar()["tarno_session"] = session;  // the old cookie, kept by hand
  // A browser that forgets its cookie proves little. Sending the old value again shows that the
  // server itself ended the session.
  auto after = b.Go("GET", U("/api/v1/me"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
  EXPECT_EQ(after->body, "sign in required\n");

  // Nothing secret of this run reached the server's log, at debug level.
  server_->Signal(SIGTERM);
  // The server is stopped first, so the log searched below is complete, shutdown included.
  ASSERT_EQ(server_->Wait(10s), 0);
  const std::string log = server_->Stderr();
  // Takes the 32 characters after "code=", whose own length is the 5. The challenge below is
  // searched together with its name: 40 characters are the 15 of "code_challenge=" and 25 of the
  // value.
  const std::string code = a->Header("location").substr(a->Header("location").find("code=") + 5, 32);
  for (const std::string& secret : {session.value, code, l->Header("location").substr(
                                                             l->Header("location").find("code_challenge="), 40)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SignInTest, VerificationFaultsAndClaims) {
  StartProvider();
  StartServer();
  // All token faults give the same status and body, so the browser does not learn which check
  // failed; the reason goes to the log. Other failures have answers of their own: 502 when the
  // provider sends no token, 500 when a claim has the wrong type.
  struct Case {
    std::string login;
    int status;
    std::string body;
  } cases[] = {
      {"ec", 302, ""},
      {"iss", 403, "sign-in failed\n"},
      {"aud", 403, "sign-in failed\n"},
      {"exp", 403, "sign-in failed\n"},
      {"sig", 403, "sign-in failed\n"},
      {"none", 403, "sign-in failed\n"},
      {"hs", 403, "sign-in failed\n"},
      {"kid", 403, "sign-in failed\n"},
      {"noid", 502, "identity provider returned no id_token\n"},
      {"noemail", 403, "identity provider returned no email\n"},
      {"unverified", 403, "identity provider has not verified this email\n"},
      {"strverified", 500, "internal error\n"},
  };
  for (const auto& c : cases) {
    // A new browser per case, so no cookie from an earlier sign-in can affect the next.
    Browser b;
    auto r = SignIn(b, c.login);
    EXPECT_EQ(r.status, c.status) << c.login << ": " << r.body;
    // A successful sign-in is a redirect, and its body is left unchecked.
    if (c.status != 302) {
      EXPECT_EQ(r.body, c.body) << c.login;
    }
  }
  EXPECT_TRUE(server_->WaitForLine("WARN id_token verification failed err=", 5s));
}

TEST_F(SignInTest, CallbackRejectionsNameTheirReason) {
  StartProvider();
  StartServer();
  Browser b;
  auto none = b.Go("GET", U("/auth/callback"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(none->body.rfind("/auth/callback is where an identity provider returns", 0), 0u);
  ASSERT_TRUE(server_->WaitForLine("WARN oauth callback rejected reason=no_state_param", 5s));

  // A sign-in started at another address of the same server comes back without cookies.
  const std::string port = http_.substr(http_.find(':') + 1);
  Browser other;
  auto l = other.Go("GET", "http://localhost:" + port + "/auth/login");
  ASSERT_TRUE(l && l->status == 302);
  auto a = other.Go("GET", l->Header("location"));
  // The provider redirects to the registered callback at 127.0.0.1. To a browser that is another
  // host than localhost, so cookies set at the start would not be sent along.
  ASSERT_TRUE(a && a->status == 302);
  Browser fresh;  // the callback lands at the console's address, where no cookie was set
  auto c = fresh.Go("GET", a->Header("location"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 400);
  EXPECT_EQ(c->body.rfind("this sign-in cannot be completed from here: it started at http://localhost:" + port, 0), 0u)
      << c->body;
  EXPECT_TRUE(server_->WaitForLine("reason=wrong_origin got_host=localhost:" + port + " want_host=" + http_, 5s));
}

TEST_F(SignInTest, ProviderDownThenBackAndNewKeys) {
  // The server starts without its provider: sign-in alone is unavailable, not the whole server.
  StartServer();
  Browser b;
  auto down = b.Go("GET", U("/auth/login"));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, "sign-in temporarily unavailable\n");
  StartProvider();
  // The same server process now succeeds, so the earlier failure was not held on to.
  EXPECT_EQ(SignIn(b, "dev").status, 302);
  // The provider restarts with new keys: the unknown kid makes the server fetch them again.
  idp_proc_->Signal(SIGTERM);
  // Any exit code will do; what matters is that the old provider has released the address before
  // the next one takes it.
  ASSERT_TRUE(idp_proc_->Wait(10s));
  StartProvider();
  Browser again;
  EXPECT_EQ(SignIn(again, "dev").status, 302);
}

TEST_F(SignInTest, BasicRefusedFallsBackToTheFormBody) {
  // Provider and server must be given the same client secret. For the user "basic" the provider
  // refuses it in the Authorization header, so a 302 can come only from a second try with the
  // secret in the form body.
  StartProvider("s3cret-value");
  StartServer(",\"client_secret\":\"s3cret-value\"");
  Browser b;
  auto r = SignIn(b, "basic");
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(b.Go("GET", U("/api/v1/me"))->status, 200);
  EXPECT_EQ(server_->Stderr().find("s3cret-value"), std::string::npos);
}

TEST_F(SignInTest, AllowListsAndBoundIdentities) {
  StartProvider();
  // The capitals are deliberate: "dev" has an address at example.test and still gets in, so
  // domains are compared without regard to case.
  StartServer(",\"allowed_domains\":[\"EXAMPLE.test\"]");
  Browser dev;
  EXPECT_EQ(SignIn(dev, "dev").status, 302);
  Browser outsider;
  auto refused = SignIn(outsider, "outsider");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "not authorized for this server\n");
  // The domain is dropped: the bound identity still signs in, a new one does not.
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(10s), 0);
  // The second server opens the same database, where "dev" is already bound. "ec" has the same
  // mail domain but never signed in, so the changed list applies to it and refuses it.
  StartServer(",\"allowed_domains\":[\"other.test\"]");
  Browser again;
  EXPECT_EQ(SignIn(again, "dev").status, 302);
  Browser ec;
  EXPECT_EQ(SignIn(ec, "ec").status, 403);
}

TEST_F(SignInTest, SecureCookiesForAnHTTPSConsole) {
  StartProvider();
  // Only the public URL says https; the server still listens on plain http. The Secure flag thus
  // follows the configured address, not the connection the request came in on.
  StartServer("", "https://" + http_);
  Browser b;
  auto l = b.Go("GET", U("/auth/login"));
  ASSERT_TRUE(l && l->status == 302);
  EXPECT_TRUE(b.jar()["tarno_oauth_state"].secure);
  EXPECT_TRUE(b.jar()["tarno_oauth_verifier"].secure);
}

TEST_F(SignInTest, APIOverTheWire) {
  StartProvider();
  StartServer();
  Browser b;
  ASSERT_EQ(SignIn(b, "dev").status, 302);
  // 1 << 20 is 1048576, so the name alone fills a mebibyte and the JSON around it pushes the body
  // past that size.
  auto big = b.Go("POST", U("/api/v1/tokens"), R"({"name":")" + std::string(1 << 20, 'x') + "\"}");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(big->body, "bad request\n");
  // The byte 0xff never occurs in UTF-8, so the body is not valid JSON text.
  auto bad = b.Go("POST", U("/api/v1/tokens"), "{\"name\":\"\xff\"}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  Browser anon;
  // The body is well formed, so the 401 is due to the missing session alone.
  auto early = anon.Go("POST", U("/api/v1/tokens"), R"({"name":"x"})");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 401);
  auto made = b.Go("POST", U("/api/v1/tokens"), R"({"name":"<b>"})");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 201);
  // Angle brackets come back as JSON escapes, so the reply holds no raw tag. The doubled
  // backslashes stand for the six literal characters of each escape.
  EXPECT_NE(made->body.find("\\u003cb\\u003e"), std::string::npos);
  auto allow = b.Go("PUT", U("/api/v1/tokens"));
  ASSERT_TRUE(allow);
  EXPECT_EQ(allow->status, 405);
  EXPECT_EQ(allow->Header("allow"), "GET, HEAD, POST");
}

}  // namespace
}  // namespace tarno::e2e
