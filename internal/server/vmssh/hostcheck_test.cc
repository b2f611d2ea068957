// The check of the host certificate recorded for a guest, as a table of certificates.
#include <gtest/gtest.h>

#include "internal/server/vmssh/vmssh.h"

namespace tarno::server::vmssh {
namespace {

using namespace std::chrono_literals;

// Runs CheckRecordedHostCert over a table of recorded texts, with the clock fixed at kNow so the
// validity bounds do not depend on when the test runs. HostTemplate gives a certificate that
// should pass, and most cases copy it, change one thing and sign the copy through Line. Each
// refusal therefore has a single cause, and the expected text shows which check caught it. One
// loop then judges every case against the same CA, principal and time.
const base::Clock::TimePoint kNow{std::chrono::seconds(1767225600)};

// Certificate validity bounds are whole seconds since the epoch, so a time point is cut down to
// that unit before it goes into a template.
uint64_t Unix(base::Clock::TimePoint t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

struct Keys {
  sshkey::Signer ca = *sshkey::GenerateEd25519();
  sshkey::Signer other_ca = *sshkey::GenerateEd25519();
  sshkey::Signer host = *sshkey::GenerateEd25519();
};

// The result is unsigned, so a case can still edit it before Line signs it. Its window runs from
// one hour before kNow to one hour after, and its principal is the one the loop asks for.
sshkey::Certificate HostTemplate(const Keys& k) {
  sshkey::Certificate t;
  t.key = k.host.PlainPublic();
  t.type = sshkey::CertType::kHost;
  t.key_id = "acme.web1";
  t.principals = {"acme.web1"};
  t.valid_after = Unix(kNow - 1h);
  t.valid_before = Unix(kNow + 1h);
  return t;
}

// Signing comes after a case's edits, so the signature covers them and verifies. A refusal then
// comes from the edited field and not from a broken signature.
std::string Line(const sshkey::Certificate& t, const sshkey::Signer& ca) {
  auto cert = sshkey::SignCertificate(t, ca, sshkey::SystemRandom);
  EXPECT_TRUE(cert) << cert.error().Text();
  return sshkey::AuthorizedKeyLine(*cert) + "\n";
}

TEST(HostCheck, RecordedCertificates) {
  Keys k;
  const sshkey::Certificate good = HostTemplate(k);
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // "" for a pass
  };
  std::vector<Case> cases;
  cases.push_back({"good", Line(good, k.ca), ""});
  cases.push_back({"plain key", sshkey::AuthorizedKeyLine(k.host.PlainPublic()),
                   "the guest's recorded host key is a plain key, not a certificate"});
  {
    sshkey::Certificate t = good;
    t.type = sshkey::CertType::kUser;
    cases.push_back({"user cert", Line(t, k.ca),
                     "the guest's recorded certificate is not a host certificate"});
  }
  // The content is the good certificate's and the signature is genuine. Only the comparison of the
  // signing key with the expected CA can refuse it.
  cases.push_back({"other CA", Line(good, k.other_ca),
                   "the guest's recorded host certificate is not signed by this control plane's "
                   "SSH CA"});
  {
    sshkey::Certificate t = good;
    // The refusal names the principal that was asked for, acme.web1, and not the acme.web2 that
    // the certificate carries.
    t.principals = {"acme.web2"};
    cases.push_back({"other principal", Line(t, k.ca),
                     "the guest's recorded host certificate: ssh: principal \"acme.web1\" not in "
                     "the certificate's principals"});
  }
  {
    sshkey::Certificate t = good;
    t.valid_after = Unix(kNow - 2h);
    t.valid_before = Unix(kNow);  // valid-before must lie after now
    cases.push_back({"expired", Line(t, k.ca),
                     "the guest's recorded host certificate: ssh: cert has expired"});
  }
  {
    sshkey::Certificate t = good;
    // One second is the smallest step these fields can express. The end of the window stays an
    // hour ahead, so only the lower bound fails.
    t.valid_after = Unix(kNow + 1s);
    cases.push_back({"not yet valid", Line(t, k.ca),
                     "the guest's recorded host certificate: ssh: cert is not yet valid"});
  }
  {
    sshkey::Certificate t = good;
    t.critical_options = {sshkey::StringOption("force-command", "true")};
    cases.push_back({"critical option", Line(t, k.ca),
                     "the guest's recorded host certificate: ssh: unsupported critical option "
                     "\"force-command\" in certificate"});
  }
  {
    auto cert = sshkey::SignCertificate(good, k.ca, sshkey::SystemRandom);
    ASSERT_TRUE(cert);
    std::string blob = cert->Blob();
    // The signature is the last field of a certificate blob, so flipping one bit of the final byte
    // leaves the lengths, the CA key and the other fields intact. The blob still parses and passes
    // the type and CA comparisons, and fails only when the signature is verified.
    blob.back() ^= 0x01;  // inside the signature
    auto spoiled = sshkey::ParsePublicKey(blob);
    ASSERT_TRUE(spoiled) << spoiled.error().Text();
    cases.push_back({"bad signature", sshkey::AuthorizedKeyLine(*spoiled),
                     "the guest's recorded host certificate: ssh: certificate signature does not "
                     "verify"});
  }
  cases.push_back({"garbage", "not a key",
                   "the host certificate on record does not read: no SSH key found"});

  for (const Case& c : cases) {
    auto got = CheckRecordedHostCert(c.text, k.ca.PlainPublic(), "acme.web1", kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, k.host.PlainPublic()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Only the start of the text is compared, so a case stays valid when the underlying error
      // adds detail after it.
      EXPECT_TRUE(got.error().Text().starts_with(c.error)) << c.name << ": " << got.error().Text();
    }
  }
  // Without a CA nothing passes.
  EXPECT_FALSE(CheckRecordedHostCert(cases[0].text, sshkey::PublicKey(), "acme.web1", kNow));
}

}  // namespace
}  // namespace tarno::server::vmssh
