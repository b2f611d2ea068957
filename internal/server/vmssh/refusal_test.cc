// The refusal texts and their choice, as tables.
#include <gtest/gtest.h>

#include "internal/server/vmssh/vmssh.h"

namespace tarno::server::vmssh {
namespace {

// Pins the refusal texts and the rules that choose between them. The fingerprints here are plain
// labels, which is enough because the trust functions only compare and print strings. The message,
// clause and handshake tests build their inputs by hand, while the last test signs a real
// certificate to check where the delegated fingerprint comes from.
const std::string kDelegated = "SHA256:delegated";
const std::string kOtherA = "SHA256:aaaa";
const std::string kOtherB = "SHA256:bbbb";

TEST(Refusal, NoDelegationMessage) {
  // An empty URL must fall back to the bare API path, and a tenant with a CA must get no leading
  // paragraph. The full text is compared, so any change of wording has to be made here too.
  const std::string with_ca = NoDelegationMessage("acme", true, "", "ubuntu");
  EXPECT_EQ(with_ca,
            "no live SSH delegation for tenant \"acme\".\n\n"
            "tarno holds no signing key \u2014 you delegate access to it, and it expires.\n\n"
            "  1. call delegate_begin (or POST /api/v1/delegations) for a public key\n"
            "  2. sign it with your own CA:\n"
            "       ssh-keygen -s <your-ca> -I tarno-delegation -n ubuntu -V +8h "
            "tarno-delegation.pub\n"
            "  3. return tarno-delegation-cert.pub via delegate_complete\n\n"
            "A delegation lives in memory only: a control-plane restart drops it, and you\n"
            "delegate again.");
  const std::string without_ca =
      NoDelegationMessage("acme", false, "https://tarno.test/api/v1/delegations", "ubuntu");
  // The upload paragraph must come before the usual message and be separated from it by a blank
  // line.
  EXPECT_TRUE(without_ca.starts_with(
      "this tenant has no registered SSH user CA at all \u2014 upload one first (`tarno ca "
      "upload`), or your guests will trust nothing you sign.\n\nno live SSH delegation for "
      "tenant \"acme\".\n\n"))
      << without_ca;
  // A URL that is given replaces the bare path in step 1.
  EXPECT_NE(without_ca.find("(or POST https://tarno.test/api/v1/delegations)"), std::string::npos);
}

// Each row gives one trust state to both functions, which keeps their answers consistent: a row
// that counts as excluded has no clause to check.
TEST(Refusal, ExcludesAndClause) {
  struct Case {
    std::string name;
    CertTrust trust;
    bool excludes;
    std::string clause;
  };
  const std::vector<Case> cases = {
      {"two others", {kDelegated, {kOtherA, kOtherB}}, true, ""},
      {"one is it", {kDelegated, {kOtherA, kDelegated}}, false,
       "the CA set it was created with does include the CA you delegated with (SHA256:delegated)"},
      {"none recorded", {kDelegated, {}}, false,
       "this VM recorded no trusted CA set, so nothing here can say whether it was created to "
       "trust the CA you delegated with (SHA256:delegated)"},
      // The empty entry is judged before the match.
      {"empty entry", {kDelegated, {kDelegated, ""}}, false,
       "this VM's frozen CA set holds an entry nothing here can name, so it cannot say whether "
       "the CA you delegated with (SHA256:delegated) is one of them"},
      {"empty entry among others", {kDelegated, {kOtherA, ""}}, false,
       "this VM's frozen CA set holds an entry nothing here can name, so it cannot say whether "
       "the CA you delegated with (SHA256:delegated) is one of them"},
      {"no delegated CA", {"", {kOtherA}}, false,
       "nothing here can compare the certificate tarno offered against the set this VM was "
       "created with"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExcludesDelegatedCA(c.trust), c.excludes) << c.name;
    // An empty clause means SetClause is not called. That applies to the "two others" row, where
    // its closing sentence would wrongly say that the delegated CA is included.
    if (!c.clause.empty()) {
      EXPECT_EQ(SetClause(c.trust), c.clause) << c.name;
    }
  }
}

TEST(Refusal, HandshakeErrorChoosesByCause) {
  const base::Error lost("ssh: connect: Socket error: disconnected");
  // The trust passed here does exclude the delegated CA, yet the text must not mention it, because
  // the error is not a refused login. This fails if the trust check is ever moved ahead of the
  // cause check.
  base::Error e = HandshakeError("web1", lost, {kDelegated, {kOtherA}});
  EXPECT_EQ(e.Text(), "vm web1 ssh handshake: ssh: connect: Socket error: disconnected");
  EXPECT_TRUE(e.Is(lost));

  // The sentinel is wrapped on purpose: the choice has to look through the chain of causes and not
  // compare the outermost error. The expected text has no trace of "login", while Is still finds
  // the sentinel.
  e = HandshakeError("web1", base::Error::Wrap("login", ErrAuthDenied), {kDelegated, {kOtherA}});
  EXPECT_EQ(e.Text(),
            "vm web1 refused tarno's certificate: it trusts the CA set it was created with, and "
            "that set does not include the CA you delegated with. Delegate with a CA this VM "
            "trusts, or create a new VM");
  EXPECT_TRUE(e.Is(ErrAuthDenied));

  // With the delegated CA in the set, CA choice is ruled out as the reason, so the long text must
  // carry the matching clause and point inside the guest.
  e = HandshakeError("web1", ErrAuthDenied, {kDelegated, {kDelegated}});
  EXPECT_TRUE(e.Text().starts_with(
      "vm web1 refused tarno's certificate, and the CA set it was created with does include "
      "the CA you delegated with (SHA256:delegated). Something inside the guest is refusing "
      "it: /etc/ssh/tarno_user_ca.pub"))
      << e.Text();
  // Only the two ends of the long explanation are pinned, which leaves the list of possible
  // reasons between them free to change.
  EXPECT_TRUE(e.Text().ends_with("Open the guest's console and check it there")) << e.Text();
}

TEST(Refusal, DelegatedCAFingerprint) {
  auto ca = sshkey::GenerateEd25519();
  auto key = sshkey::GenerateEd25519();
  ASSERT_TRUE(ca && key);
  // A signer without a certificate has no CA to name, so the result is empty and not the
  // fingerprint of the key itself.
  EXPECT_EQ(DelegatedCAFingerprint(*key), "");
  sshkey::Certificate tmpl;
  tmpl.key = key->PlainPublic();
  tmpl.type = sshkey::CertType::kUser;
  tmpl.principals = {"ubuntu"};
  tmpl.valid_before = sshkey::kCertForever;
  auto cert = sshkey::SignCertificate(tmpl, *ca, sshkey::SystemRandom);
  ASSERT_TRUE(cert) << cert.error().Text();
  // The certificate is joined to the key it certifies, giving a signer whose public part carries
  // the CA's signature, as a live delegation's does.
  auto with = key->WithCertificate(*cert);
  ASSERT_TRUE(with);
  // The expected value comes from the CA's key, so returning the fingerprint of the certified key
  // by mistake would fail here.
  EXPECT_EQ(DelegatedCAFingerprint(*with), sshkey::Fingerprint(ca->PlainPublic()));
}

}  // namespace
}  // namespace tarno::server::vmssh
