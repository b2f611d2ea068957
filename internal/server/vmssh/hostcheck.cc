// The guest's host certificate, checked from the VM row: libssh verifies that the guest
// holds the key it offers but knows nothing of certificates, so the certificate this
// control plane issued is judged here and its key pinned for the handshake.
#include "internal/base/quote.h"
#include "internal/server/vmssh/vmssh.h"

namespace tarno::server::vmssh {

base::Result<sshkey::PublicKey> CheckRecordedHostCert(std::string_view cert_text,
                                                      const sshkey::PublicKey& host_ca,
                                                      std::string_view principal,
                                                      base::Clock::TimePoint now) {
  auto parsed = sshkey::ParseAuthorizedKey(cert_text);
  if (!parsed) return base::Failw(parsed.error(), "the host certificate on record does not read");
  const sshkey::Certificate* cert = parsed->key.Cert();
  if (cert == nullptr) {
    return base::Fail("the guest's recorded host key is a plain key, not a certificate");
  }
  if (cert->type != sshkey::CertType::kHost) {
    return base::Fail("the guest's recorded certificate is not a host certificate");
  }
  if (!host_ca || !cert->signature_key || !(cert->signature_key == host_ca)) {
    return base::Fail(
        "the guest's recorded host certificate is not signed by this control plane's SSH CA");
  }
  sshkey::CertCheck check;
  check.now = now;
  check.principal = std::string(principal);
  // No critical option is enforced for a host, so any one refuses the certificate.
  if (auto st = sshkey::CheckCertificate(*cert, check); !st) {
    return base::Failw(st.error(), "the guest's recorded host certificate");
  }
  return cert->key;
}

}  // namespace tarno::server::vmssh
