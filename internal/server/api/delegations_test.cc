// The delegation routes in-process over a real store and keyring on the fixture's clock,
// called with personal access tokens.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/server/api/api_testutil.h"
#include "internal/server/delegation/delegation_testutil.h"
#include "internal/server/delegation/keyring.h"
#include "internal/sshkey/sshkey.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;
using delegation::testutil::CertFields;
using delegation::testutil::SignUserCert;
using testutil::Fixture;

// Drives the delegation routes as one signed-up tenant whose API token and CA are made in SetUp.
// Tests build a certificate with Fields, sign it, wrap it with Body and send it with Call, then
// read the outcome from the response, the audit rows or the keyring. SetUp does not attach the
// keyring to the API: a test that needs working routes calls SetDelegations first, and without it
// they answer 503. Keyring and certificate times come from the same fixture clock.
class Delegations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = f_.SignUp("alice@example.test");
    tenant_ = t.tenant;
    auto tok = f_.st->CreateAPIToken(tenant_, "test", 0s);
    ASSERT_TRUE(tok);
    token_ = tok->Secret;
    auto ca = sshkey::GenerateEd25519();
    ASSERT_TRUE(ca);
    ca_ = *ca;
    // Only the public half is registered. The signer stays in ca_, so a test can issue
    // certificates that the tenant's CA check accepts.
    ASSERT_TRUE(f_.st->AddTenantUserCA(tenant_, sshkey::AuthorizedKeyLine(ca_.PlainPublic()),
                                       "tenant", "", tenant_));
  }

  httpserver::Recorder Call(const std::string& method, const std::string& body = "") {
    return f_.Serve(method, "/api/v1/delegations", {"Authorization: Bearer " + token_}, body);
  }

  // A certificate over `key_line` from ca_, valid for eight hours from now.
  CertFields Fields(const std::string& key_line) {
    CertFields s;
    s.key_line = key_line;
    s.valid_after = f_.clock.Now();
    s.valid_before = f_.clock.Now() + 8h;
    return s;
  }

  static std::string Body(const std::string& cert) {
    return nlohmann::json{{"certificate", cert}}.dump();
  }

  // Filters by exact action name and keeps the order ListAudit gives, so the counts in the tests
  // are not disturbed by rows of other actions.
  std::vector<store::AuditEntry> Audit(const std::string& action) {
    auto rows = f_.st->ListAudit(tenant_, 100);
    EXPECT_TRUE(rows);
    std::vector<store::AuditEntry> out;
    for (const auto& r : *rows) {
      if (r.Action == action) out.push_back(r);
    }
    return out;
  }

  Fixture f_;
  // Must stay declared after f_: members are built in declaration order, and this one takes
  // f_.clock.
  delegation::Keyring ring_{f_.clock, "ubuntu"};
  std::string tenant_, token_;
  sshkey::Signer ca_;
};

TEST_F(Delegations, WithoutTheSSHCAEveryRouteAnswers503) {
  for (const char* method : {"POST", "PUT", "GET", "DELETE"}) {
    // "x" is no certificate, so a 503 for PUT as well shows that the missing CA is reported before
    // the body is judged.
    auto w = Call(method, Body("x"));
    EXPECT_EQ(w.status(), 503) << method;
    EXPECT_EQ(w.body(), "this control plane has no SSH CA configured\n") << method;
  }
  // Unauthenticated requests still answer 401 first.
  EXPECT_EQ(f_.Serve("GET", "/api/v1/delegations").status(), 401);
}

// The steps depend on each other in this order: the key from begin is used by the refused and the
// accepted completions, and the look and the revoke need the accepted one.
TEST_F(Delegations, BeginCompleteLookRevoke) {
  f_.api->SetDelegations(&ring_);
  auto begin = Call("POST");
  ASSERT_EQ(begin.status(), 200) << begin.body();
  auto challenge = nlohmann::json::parse(begin.body());
  const std::string key = challenge["public_key"];
  EXPECT_TRUE(key.starts_with("ssh-ed25519 ")) << key;
  EXPECT_EQ(challenge["principal"], "ubuntu");
  // The public key is spliced into the expected command, so what the user signs is the key just
  // handed out. The JSON argument is in double quotes because the shell has to expand the cat
  // inside it.
  EXPECT_EQ(challenge["instructions"],
            "printf '%s\\n' '" + key +
                "' > tarno-delegation.pub && ssh-keygen -s <your-ca-key> -I tarno-delegation -n "
                "ubuntu -V +8h tarno-delegation.pub && curl -X PUT -H \"Authorization: Bearer "
                "$TARNO_TOKEN\" -H 'Content-Type: application/json' --data "
                "\"{\\\"certificate\\\": \\\"$(cat tarno-delegation-cert.pub)\\\"}\" "
                "https://cp.example.test/api/v1/delegations");
  std::vector<std::string> keys;
  // Plain nlohmann::json sorts its keys and would give instructions, principal, public_key.
  // ordered_json keeps the order of the document, which is what is checked here.
  const auto ordered = nlohmann::ordered_json::parse(begin.body());
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"public_key", "principal", "instructions"}));
  // A second begin hands out the same pending key and the same text, but it still leaves its own
  // audit row, hence two below.
  auto again = Call("POST");
  EXPECT_EQ(again.body(), begin.body());
  auto begun = Audit("delegation.begin");
  ASSERT_EQ(begun.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(begun[0].Detail),
            (nlohmann::json{{"fingerprint", sshkey::Fingerprint(sshkey::ParseAuthorizedKey(key)->key)},
                            {"tenant", tenant_}}));

  // Begin alone is no delegation: until a certificate is accepted, GET answers 404.
  EXPECT_EQ(Call("GET").status(), 404);
  auto empty = Call("PUT", "{}");
  EXPECT_EQ(empty.status(), 400);
  EXPECT_EQ(empty.body(), "certificate is required\n");
  EXPECT_EQ(Call("PUT", "[").body(), "bad request\n");

  // A certificate over a key of an earlier run of the server.
  delegation::Keyring earlier(f_.clock, "ubuntu");
  // The signer and the validity are right here; only the key differs, because a separate keyring
  // makes its own for the same tenant.
  auto stale = Call("PUT", Body(SignUserCert(ca_, Fields(earlier.Begin(tenant_).value()))));
  EXPECT_EQ(stale.status(), 400);
  EXPECT_TRUE(stale.body().starts_with("that certificate is over ")) << stale.body();

  // Another tenant's CA: refused with the fingerprint of the signer.
  auto bob = f_.SignUp("bob@example.test");
  auto bobs_ca = sshkey::GenerateEd25519();
  ASSERT_TRUE(bobs_ca);
  ASSERT_TRUE(f_.st->AddTenantUserCA(bob.tenant, sshkey::AuthorizedKeyLine(bobs_ca->PlainPublic()),
                                     "tenant", "", bob.tenant));
  // This one is over the right key, so the signer is the only reason left to refuse it. The CA is
  // registered, but to bob's tenant.
  auto foreign = Call("PUT", Body(SignUserCert(*bobs_ca, Fields(key))));
  EXPECT_EQ(foreign.status(), 400);
  EXPECT_TRUE(foreign.body().starts_with("that certificate was signed by " +
                                         sshkey::Fingerprint(bobs_ca->PlainPublic()) +
                                         ", which is not a CA registered to this tenant"))
      << foreign.body();
  EXPECT_EQ(Call("GET").status(), 404);

  // The refusals above did not use up the pending key: the same one is completed now.
  CertFields s = Fields(key);
  // A double cannot hold 2^53 + 1 and would round it to 9007199254740992. The answer and the audit
  // row carry the serial as a decimal string, so every digit can be compared.
  s.serial = 9007199254740993u;  // above 2^53
  s.key_id = "laptop";
  s.principals = {"ubuntu", "admin"};
  auto done = Call("PUT", Body(SignUserCert(ca_, s)));
  ASSERT_EQ(done.status(), 200) << done.body();
  const nlohmann::json want = {
      {"public_key", key},
      {"ca_fingerprint", sshkey::Fingerprint(ca_.PlainPublic())},
      {"key_id", "laptop"},
      {"serial", "9007199254740993"},
      {"principals", {"ubuntu", "admin"}},
      {"expires_at", base::FormatTime(f_.clock.Now() + 8h)},
  };
  EXPECT_EQ(nlohmann::json::parse(done.body()), want);
  EXPECT_TRUE(want["expires_at"].get<std::string>().ends_with("Z"));
  auto completed = Audit("delegation.complete");
  // One row although several completions were sent: the refused ones are not audited under this
  // action.
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(completed[0].Detail),
            (nlohmann::json{{"ca_fingerprint", want["ca_fingerprint"]},
                            {"expires_at", want["expires_at"]},
                            {"key_id", "laptop"},
                            {"serial", "9007199254740993"},
                            {"tenant", tenant_}}));

  auto look = Call("GET");
  ASSERT_EQ(look.status(), 200);
  EXPECT_EQ(nlohmann::json::parse(look.body()), want);
  EXPECT_TRUE(ring_.Signer(tenant_));

  EXPECT_EQ(Call("DELETE").status(), 204);
  auto gone = Call("GET");
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(gone.body(), "no live delegation for this tenant\n");
  // Revoking with nothing live also answers 204 and is audited, which makes two revoke rows.
  EXPECT_EQ(Call("DELETE").status(), 204);
  EXPECT_EQ(Audit("delegation.revoke").size(), 2u);
  EXPECT_FALSE(ring_.Signer(tenant_));
}

TEST_F(Delegations, AnEndlessCertificateIsRefused) {
  f_.api->SetDelegations(&ring_);
  const std::string key = nlohmann::json::parse(Call("POST").body())["public_key"];
  CertFields s = Fields(key);
  // Fields gives a finite end; replacing it leaves the missing expiry as the one thing wrong with
  // the certificate.
  s.valid_before_raw = sshkey::kCertForever;
  auto w = Call("PUT", Body(SignUserCert(ca_, s)));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(),
            "that certificate never expires, and a delegation must end by itself — re-sign it "
            "with a finite validity, such as `-V +8h`\n");
  EXPECT_EQ(Call("GET").status(), 404);
}

}  // namespace
}  // namespace tarno::server::api
