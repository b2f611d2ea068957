// The dialer's refusals: long texts for the user or assistant that say what happened and
// what to do next.
#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/server/vmssh/vmssh.h"

namespace tarno::server::vmssh {

namespace {

// Builds the texts for a refused dial and chooses between them by what is known about CA trust,
// from the arguments alone. HandshakeError makes the choice: it asks ExcludesDelegatedCA whether
// the VM's frozen set certainly lacks the delegated CA, and otherwise places SetClause's wording
// in a longer explanation. The comparison is between fingerprint strings, so
// DelegatedCAFingerprint must yield the same format as the VM's recorded entries.
constexpr std::string_view kDelegationsPath = "/api/v1/delegations";

}  // namespace

std::string NoDelegationMessage(std::string_view tenant, bool has_user_ca,
                                std::string_view delegations_url, std::string_view vm_user) {
  // The CA paragraph goes first because the signing steps below it are of no use until guests
  // trust a CA. It ends with a blank line, so the main text reads the same with or without it.
  const std::string_view prefix =
      has_user_ca ? ""
                  : "this tenant has no registered SSH user CA at all \u2014 upload one first "
                    "(`tarno ca upload`), or your guests will trust nothing you sign.\n\n";
  return fmt::format(
      "{}no live SSH delegation for tenant {}.\n\n"
      "tarno holds no signing key \u2014 you delegate access to it, and it expires.\n\n"
      "  1. call delegate_begin (or POST {}) for a public key\n"
      "  2. sign it with your own CA:\n"
      "       ssh-keygen -s <your-ca> -I tarno-delegation -n {} -V +8h tarno-delegation.pub\n"
      "  3. return tarno-delegation-cert.pub via delegate_complete\n\n"
      "A delegation lives in memory only: a control-plane restart drops it, and you\n"
      "delegate again.",
      prefix, base::Quote(tenant),
      delegations_url.empty() ? kDelegationsPath : delegations_url, vm_user);
}

// An empty signer, a plain key and a certificate without a CA key all give "", which the functions
// below treat as an unknown CA and not as a mismatch.
std::string DelegatedCAFingerprint(const sshkey::Signer& signer) {
  if (!signer) return "";
  const sshkey::Certificate* cert = signer.Public().Cert();
  if (cert == nullptr || !cert->signature_key) return "";
  return sshkey::Fingerprint(cert->signature_key);
}

// Exclusion is claimed only on full knowledge, since the caller then tells the user to change CA
// or VM. With delegated D, the set {A, B} gives true, while {A, ""} gives false because the
// unnamed entry could be D.
bool ExcludesDelegatedCA(const CertTrust& trust) {
  if (trust.DelegatedCA.empty() || trust.VMTrusts.empty()) return false;
  for (const std::string& fp : trust.VMTrusts) {
    if (fp.empty() || fp == trust.DelegatedCA) return false;
  }
  return true;
}

// Call this only when ExcludesDelegatedCA is false for the same trust. The unknown CA is handled
// first because the later clauses all print its fingerprint.
std::string SetClause(const CertTrust& trust) {
  if (trust.DelegatedCA.empty()) {
    return "nothing here can compare the certificate tarno offered against the set this VM "
           "was created with";
  }
  if (trust.VMTrusts.empty()) {
    return fmt::format(
        "this VM recorded no trusted CA set, so nothing here can say whether it was created "
        "to trust the CA you delegated with ({})",
        trust.DelegatedCA);
  }
  // The whole set is searched for an unnamed entry before any match is claimed, so {D, ""} gets
  // this clause even though D is listed.
  for (const std::string& fp : trust.VMTrusts) {
    if (fp.empty()) {
      return fmt::format(
          "this VM's frozen CA set holds an entry nothing here can name, so it cannot say "
          "whether the CA you delegated with ({}) is one of them",
          trust.DelegatedCA);
    }
  }
  // No comparison is made here: the set is non-empty, has no unnamed entry and was not ruled out
  // by ExcludesDelegatedCA, so some entry equals the delegated CA. For {A, B} without D the
  // sentence would be false.
  return fmt::format("the CA set it was created with does include the CA you delegated with ({})",
                     trust.DelegatedCA);
}

base::Error HandshakeError(std::string_view vm_name, const base::Error& err,
                           const CertTrust& trust) {
  // A failure other than a refused login, such as a lost connection, says nothing about CA trust,
  // so the trust data is ignored and the cause is shown in the text.
  if (!err.Is(ErrAuthDenied)) {
    return base::Error::Wrap(fmt::format("vm {} ssh handshake", vm_name), err);
  }
  // The cause is attached without appearing in the text, so callers can still test for
  // ErrAuthDenied with Is.
  if (ExcludesDelegatedCA(trust)) {
    return base::Error::WithCause(
        fmt::format("vm {} refused tarno's certificate: it trusts the CA set it was created "
                    "with, and that set does not include the CA you delegated with. Delegate "
                    "with a CA this VM trusts, or create a new VM",
                    vm_name),
        err);
  }
  return base::Error::WithCause(
      fmt::format(
          "vm {} refused tarno's certificate, and {}. Something inside the guest is refusing "
          "it: /etc/ssh/tarno_user_ca.pub or the sshd drop-in that names it missing or "
          "overwritten (an agent older than v0.0.8 let a BYO cloud-init carrying write_files "
          "replace the seed's), a guest clock outside the certificate's validity window, or a "
          "principal mismatch. No tool here can look: they all go through this same SSH. Open "
          "the guest's console and check it there",
          vm_name, SetClause(trust)),
      err);
}

}  // namespace tarno::server::vmssh
