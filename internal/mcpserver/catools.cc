// The tenant's SSH trust: ca_upload and tenant_info.
#include <string_view>

#include "internal/mcp/server.h"
#include "internal/mcpserver/records.h"
#include "internal/mcpserver/tools.h"
#include "internal/sshkey/key.h"

namespace tarno::mcpserver {

namespace {

constexpr char kCAUploadNote[] =
    "A guest trusts the CA set it was created with, so VMs created BEFORE this upload will not "
    "accept certificates from this CA \u2014 create new ones. VMs created from now on will.";

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

}  // namespace

// Everything is checked before anything is sent: a private key pasted by mistake never
// reaches the API, and a certificate (public, but the wrong half) is named as such. The
// fingerprint comes from the key checked here, so it describes what the caller sent.
base::Result<CAUploadOut> Tools::CAUpload(const mcp::Call& call, const CAUploadIn& in) const {
  const std::string_view text = TrimSpace(in.public_key);
  if (text.empty()) {
    return base::Fail("public_key is required: the CA's public key as an authorized_keys line");
  }
  auto parsed = sshkey::ParseAuthorizedKey(text);
  if (!parsed) return base::Failw(parsed.error(), "that is not an SSH public key line");
  if (parsed->key.Cert() != nullptr) {
    return base::Fail(
        "that is a certificate, not a CA public key \u2014 upload the CA's own public key (the "
        ".pub beside your CA private key)");
  }
  if (auto st = api->RegisterUserCA(call.Ctx(), text, in.label); !st) {
    return base::Failw(st.error(), "registering the CA with your tenant");
  }
  return CAUploadOut{sshkey::Fingerprint(parsed->key), in.label, kCAUploadNote};
}

base::Result<TenantInfoOut> Tools::TenantInfo(const mcp::Call& call, const TenantInfoIn&) const {
  auto cas = api->ListUserCAs(call.Ctx(), "");
  if (!cas) return base::Failw(cas.error(), "reading this tenant's registered CAs");
  TenantInfoOut out;
  for (const auto& ca : *cas) out.registered_cas.push_back({ca.fingerprint, ca.label});
  out.gate = gate;
  // Any failure here (no live delegation, no SSH CA on the server, anything else) reads as
  // "not delegated": the tool reports the set-up, it does not diagnose the API.
  if (auto d = api->Delegation(call.Ctx())) {
    out.delegated = true;
    out.delegation = TenantInfoDelegation{d->key_id, d->principals, d->expires_at};
  }
  return out;
}

}  // namespace tarno::mcpserver
