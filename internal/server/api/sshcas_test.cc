// The SSH trust routes in-process over a real store: the server CA key, user CAs and
// revocations, called with personal access tokens.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/server/api/api_testutil.h"
#include "internal/server/delegation/delegation_testutil.h"
#include "internal/sshkey/sshkey.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;
using testutil::Fixture;
using testutil::Bearer;

// Two signed-up tenants, each with its own API token, and two CA key pairs that belong to nobody
// until a test registers them.
class SSHTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = Token("alice@example.test", &alice_tenant_);
    bob_ = Token("bob@example.test", &bob_tenant_);
    // The pointers let the loop fill both members in place.
    for (auto* k : {&ca_, &ca2_}) {
      auto g = sshkey::GenerateEd25519();
      ASSERT_TRUE(g);
      *k = *g;
    }
  }

  // Signs up a user, stores the tenant in `*tenant` and returns the token's secret. It uses EXPECT
  // because ASSERT macros return without a value and so cannot stand in a function that returns a
  // string; on failure the token is empty.
  std::string Token(const std::string& email, std::string* tenant) {
    auto t = f_.SignUp(email);
    *tenant = t.tenant;
    auto tok = f_.st->CreateAPIToken(t.tenant, "test", 0s);
    EXPECT_TRUE(tok);
    return tok ? tok->Secret : "";
  }

  httpserver::Recorder Call(const std::string& token, const std::string& method,
                            const std::string& target, const nlohmann::json& body = nullptr) {
    // A null body is sent as no body at all, while an empty JSON object is still sent as "{}". The
    // "neither field" case in Revocation depends on that difference.
    return f_.Serve(method, target, {Bearer(token)}, body.is_null() ? "" : body.dump());
  }

  // The same encoding the handlers use before storing, so the result can be compared directly with
  // listed keys.
  static std::string Line(const sshkey::Signer& s) {
    return sshkey::AuthorizedKeyLine(s.PlainPublic());
  }

  // A user certificate over a fresh key, signed by `ca`, with `serial`.
  std::string Cert(const sshkey::Signer& ca, uint64_t serial) {
    auto key = sshkey::GenerateEd25519();
    EXPECT_TRUE(key);
    delegation::testutil::CertFields s;
    s.key_line = Line(*key);
    s.serial = serial;
    // The validity is taken from the fixture's clock, not the system's. One hour outlasts the few
    // seconds by which Revocation advances that clock.
    s.valid_after = f_.clock.Now();
    s.valid_before = f_.clock.Now() + 1h;
    return delegation::testutil::SignUserCert(ca, s);
  }

  Fixture f_;
  std::string alice_, bob_, alice_tenant_, bob_tenant_;
  sshkey::Signer ca_, ca2_;
};

// Neither request carries a token: the answer depends only on whether a CA key has been set.
TEST_F(SSHTrust, ServerCAKeyIsPublicAndOnlyWithAGate) {
  auto off = f_.Serve("GET", "/api/v1/ssh-ca");
  EXPECT_EQ(off.status(), 404);
  EXPECT_EQ(off.body(), "ssh jump gate not enabled\n");

  // The line ends in a newline on purpose: the expected answer holds it unchanged.
  const std::string line = Line(ca_) + "\n";
  f_.api->SetSSHCAAuthorizedKey(line);
  auto on = f_.Serve("GET", "/api/v1/ssh-ca");
  ASSERT_EQ(on.status(), 200) << on.body();
  EXPECT_EQ(nlohmann::json::parse(on.body()), (nlohmann::json{{"ca", line}}));
}

TEST_F(SSHTrust, UserCAsBelongToTheCallersTenant) {
  const std::string own = "/api/v1/tenants/" + alice_tenant_ + "/user-cas";
  const std::string other = "/api/v1/tenants/" + bob_tenant_ + "/user-cas";
  const nlohmann::json body = {{"public_key", Line(ca_)}, {"label", "laptop"}};
  // The body is valid, so the 403 can only come from the tenant in the path.
  for (const char* method : {"POST", "GET", "DELETE"}) {
    auto w = Call(alice_, method, other, body);
    EXPECT_EQ(w.status(), 403) << method;
    EXPECT_EQ(w.body(), "forbidden\n") << method;
  }
  EXPECT_EQ(Call(bob_, "GET", other).body(), "[]\n") << "nothing was added to bob";

  // Options before the key and a comment after it: only "type base64" is kept.
  const std::string fp = sshkey::Fingerprint(ca_.PlainPublic());
  // The quoted option holds a comma and the line ends in a comment and a newline, so the parser
  // has to find the key between them.
  auto up = Call(alice_, "POST", own,
                 {{"public_key", "cert-authority,principals=\"a,b\" " + Line(ca_) + " me@laptop\n"},
                  {"label", "laptop"}});
  ASSERT_EQ(up.status(), 201) << up.body();
  EXPECT_EQ(nlohmann::json::parse(up.body()), (nlohmann::json{{"fingerprint", fp}}));
  // Again, with another label, through the caller's own path: still one, first label.
  auto again = Call(alice_, "POST", "/api/v1/user-cas", {{"public_key", Line(ca_)}, {"label", "x"}});
  EXPECT_EQ(again.status(), 201) << again.body();
  // The additional pair of braces makes this an array with one object, the shape of the listing.
  const nlohmann::json listed = {{{"fingerprint", fp}, {"label", "laptop"}, {"pubkey", Line(ca_)}}};
  for (const std::string& path : {own, std::string("/api/v1/user-cas")}) {
    auto list = Call(alice_, "GET", path);
    ASSERT_EQ(list.status(), 200) << path;
    EXPECT_EQ(nlohmann::json::parse(list.body()), listed) << path;
  }

  // Another tenant cannot take the key over.
  auto taken = Call(bob_, "POST", "/api/v1/user-cas", {{"public_key", Line(ca_)}, {"label", "b"}});
  // The store refuses a key that another tenant holds, and the handler reports each store error as
  // a plain 500.
  EXPECT_EQ(taken.status(), 500);
  EXPECT_EQ(taken.body(), "internal error\n");
  EXPECT_EQ(Call(bob_, "GET", "/api/v1/user-cas").body(), "[]\n");

  // Audit: one row per upload, with the fingerprint.
  auto audit = f_.st->ListAudit(alice_tenant_, 10);
  ASSERT_TRUE(audit);
  int uploads = 0;
  for (const auto& a : *audit) {
    // Rows of other actions are skipped, so the count covers uploads alone.
    if (a.Action != "user-ca.upload") continue;
    ++uploads;
    EXPECT_EQ(nlohmann::json::parse(a.Detail),
              (nlohmann::json{{"fingerprint", fp}, {"tenant", alice_tenant_}}));
  }
  // Both of alice's uploads count, also the repeated one that changed nothing in the list.
  EXPECT_EQ(uploads, 2);

  // The cases run in order on one store, and ca_ is still registered when they start. Bodies are
  // raw strings because "{" could not be written as a JSON value.
  struct Case {
    std::string name, method, target;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"not a key", "POST", own, R"({"public_key":"ssh-ed25519 !!!"})", 400, "invalid public_key\n"},
      {"empty key", "POST", own, R"({"public_key":""})", 400, "invalid public_key\n"},
      {"not JSON", "POST", own, "{", 400, "bad request\n"},
      {"delete not a key", "DELETE", own, R"({"public_key":"x"})", 400, "invalid public_key\n"},
      {"delete unregistered", "DELETE", own, nlohmann::json{{"public_key", Line(ca2_)}}.dump(), 204,
       ""},
      {"delete registered, with a comment", "DELETE", own,
       nlohmann::json{{"public_key", Line(ca_) + " c"}, {"label", "ignored"}}.dump(), 204, ""},
      {"no DELETE on the short path", "DELETE", "/api/v1/user-cas",
       nlohmann::json{{"public_key", Line(ca_)}}.dump(), 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    // Calls Serve directly, as Call would dump the string as a quoted JSON string.
    auto w = f_.Serve(c.method, c.target, {Bearer(alice_)}, c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.answer) << c.name;
  }
  // Only the delete of ca_ with a comment could empty the list, which proves that the comment
  // plays no part in the match.
  EXPECT_EQ(Call(alice_, "GET", own).body(), "[]\n");
}

TEST_F(SSHTrust, ListShowsAnUnreadableStoredLineWithoutFingerprint) {
  // Written straight to the store, because the upload route answers 400 for a line it cannot
  // parse.
  ASSERT_TRUE(f_.st->AddTenantUserCA(alice_tenant_, "ssh-ed25519 AAAA", "tenant", "old", "x"));
  auto w = Call(alice_, "GET", "/api/v1/user-cas");
  EXPECT_EQ(nlohmann::json::parse(w.body()),
            (nlohmann::json{{{"fingerprint", ""}, {"label", "old"}, {"pubkey", "ssh-ed25519 AAAA"}}}));
}

TEST_F(SSHTrust, Revocation) {
  // alice holds ca_ and bob ca2_, so certificates signed by each have a known owner; the third key
  // stays unregistered.
  ASSERT_EQ(Call(alice_, "POST", "/api/v1/user-cas", {{"public_key", Line(ca_)}}).status(), 201);
  ASSERT_EQ(Call(bob_, "POST", "/api/v1/user-cas", {{"public_key", Line(ca2_)}}).status(), 201);
  auto unregistered = sshkey::GenerateEd25519();
  ASSERT_TRUE(unregistered);

  // Order matters: the last case repeats serial 0, which an earlier case revoked. The case with
  // bob's certificate also carries a serial, to show that it does not serve as a fallback when the
  // certificate is refused.
  struct Case {
    std::string name;
    nlohmann::json body;
    int status;
    std::string answer;
  } cases[] = {
      {"neither field", nlohmann::json::object(), 400, "serial or certificate required\n"},
      {"negative serial", {{"serial", -1}}, 400, "bad request\n"},
      {"fractional serial", {{"serial", 1.5}}, 400, "bad request\n"},
      {"garbage certificate", {{"certificate", "nope"}}, 400, "invalid certificate\n"},
      {"a plain key", {{"certificate", Line(ca_)}}, 400, "not a certificate\n"},
      {"another tenant's certificate", {{"certificate", Cert(ca2_, 9)}, {"serial", 1}}, 404,
       "not found\n"},
      {"serial zero", {{"serial", 0}, {"reason", "zero"}}, 204, ""},
      {"above 2^63", {{"serial", 18446744073709551615u}, {"reason", "max"}}, 204, ""},
      {"own certificate beats the serial",
       {{"certificate", Cert(ca_, 77)}, {"serial", 5}, {"reason", "lost laptop"}}, 204, ""},
      {"unregistered CA records under the caller", {{"certificate", Cert(*unregistered, 88)}},
       204, ""},
      {"again: nothing changes", {{"serial", 0}, {"reason", "second"}}, 204, ""},
  };
  for (const auto& c : cases) {
    // One second per case gives each revocation its own time, so the newest-first order below is
    // fixed. Serial 0 is revoked in the seventh case and 88 in the tenth.
    f_.clock.Advance(1s);
    auto w = Call(alice_, "POST", "/api/v1/ssh-certs/revoke", c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.answer) << c.name;
  }
  auto list = Call(alice_, "GET", "/api/v1/ssh-certs/revoked");
  ASSERT_EQ(list.status(), 200);
  auto got = nlohmann::json::parse(list.body());
  // Five cases answer 204 but only four rows exist, since the second revocation of 0 adds none.
  // Serial 5 is absent too, as the certificate's 77 took its place.
  ASSERT_EQ(got.size(), 4u) << got.dump();
  EXPECT_EQ(got[0]["serial"], "88");
  EXPECT_EQ(got[1]["serial"], "77");
  EXPECT_EQ(got[1]["reason"], "lost laptop");
  // The largest 64-bit value, 2^64 - 1, comes back exact, as a string.
  EXPECT_EQ(got[2]["serial"], "18446744073709551615");
  // Still last, with its first reason: had the repeat renewed the row, 0 would stand first.
  EXPECT_EQ(got[3]["serial"], "0");
  EXPECT_EQ(got[3]["reason"], "zero");
  EXPECT_TRUE(got[3]["revoked_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(Call(bob_, "GET", "/api/v1/ssh-certs/revoked").body(), "[]\n");

  // A limit of 1 fetches the newest row alone. The repeated revocation is audited with its own
  // reason, "second", although the revocation list keeps "zero".
  auto audit = f_.st->ListAudit(alice_tenant_, 1);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].Action, "ssh-cert.revoke");
  EXPECT_EQ(nlohmann::json::parse((*audit)[0].Detail),
            (nlohmann::json{{"reason", "second"}, {"remote", "192.0.2.7"}, {"serial", "0"}}));
}

}  // namespace
}  // namespace tarno::server::api
