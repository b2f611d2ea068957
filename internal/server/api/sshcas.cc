// SSH trust routes: the server CA's public key, tenants' user CAs and revoked certificate
// serials.
#include <fmt/format.h>

#include "internal/server/api/api.h"
#include "internal/server/api/json.h"
#include "internal/server/store/store.h"
#include "internal/sshkey/sshkey.h"

namespace tarno::server::api {

namespace {

// The "SHA256:" fingerprint of a stored key line; "" when it does not parse.
std::string FingerprintOfLine(std::string_view line) {
  // An unreadable line yields an empty string instead of an error, so one bad row cannot fail the
  // whole listing in handleListUserCAs.
  auto key = sshkey::ParseAuthorizedKey(line);
  return key ? sshkey::Fingerprint(key->key) : std::string();
}

}  // namespace

// Decides which tenant a user CA request acts on. An empty result means the 403 is already
// written, so the caller must return without writing to `w` again.
std::optional<std::string> API::userCATenant(httpserver::ResponseWriter& w,
                                             const httpserver::Request& r) {
  const std::string caller = principalFromContext(r);
  std::string tenant(r.PathValue("tenant"));
  if (tenant.empty()) tenant = caller;
  // A route without a tenant in its path leaves `tenant` equal to `caller`, and two empty strings
  // would also compare equal. The separate empty test refuses a request that carries no principal.
  if (tenant.empty() || tenant != caller) {
    httpserver::WriteError(w, 403, "forbidden");
    return std::nullopt;
  }
  return tenant;
}

void API::handleSSHCA(httpserver::ResponseWriter& w, const httpserver::Request&) {
  if (sshCAKey_.empty()) return httpserver::WriteError(w, 404, "ssh jump gate not enabled");
  writeJSON(w, 200, types::SSHCAResponse{sshCAKey_});
}

void API::handleUploadUserCA(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto tenant = userCATenant(w, r);
  if (!tenant) return;
  types::UserCARequest req;
  if (!decodeJSON(w, r, req)) return;
  auto key = sshkey::ParseAuthorizedKey(req.public_key);
  if (!key) return httpserver::WriteError(w, 400, "invalid public_key");
  // Encoding the parsed key again drops options, comment and newline. handleDeleteUserCA builds
  // its line the same way, so a key uploaded with one comment can be deleted with another.
  const std::string line = sshkey::AuthorizedKeyLine(key->key);
  if (auto st = st_.AddTenantUserCA(*tenant, line, "tenant", req.label, principalFromContext(r));
      !st) {
    return internalError(log_, w, "add user ca", st.error());
  }
  const std::string fingerprint = sshkey::Fingerprint(key->key);
  // Written only after the store accepted the key, so a refused upload leaves no audit row here.
  audit(*tenant, "user-ca.upload", {{"tenant", *tenant}, {"fingerprint", fingerprint}});
  writeJSON(w, 201, types::UserCAUploadResponse{fingerprint});
}

void API::handleListUserCAs(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto tenant = userCATenant(w, r);
  if (!tenant) return;
  auto cas = st_.ListTenantUserCAs(*tenant);
  if (!cas) return internalError(log_, w, "list user cas", cas.error());
  std::vector<types::UserCA> out;
  out.reserve(cas->size());
  // The fingerprint is computed from the stored line on each listing, and the line itself is
  // returned as stored.
  for (const auto& ca : *cas) out.push_back({FingerprintOfLine(ca.Pubkey), ca.Label, ca.Pubkey});
  writeJSON(w, 200, out);
}

void API::handleDeleteUserCA(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto tenant = userCATenant(w, r);
  if (!tenant) return;
  types::UserCARequest req;
  if (!decodeJSON(w, r, req)) return;
  auto key = sshkey::ParseAuthorizedKey(req.public_key);
  if (!key) return httpserver::WriteError(w, 400, "invalid public_key");
  if (auto st = st_.RemoveTenantUserCA(*tenant, sshkey::AuthorizedKeyLine(key->key)); !st) {
    return internalError(log_, w, "remove user ca", st.error());
  }
  w.WriteHeader(204);
}

// Revokes one serial for the calling tenant. The serial comes from the certificate when one is
// given, and `req.serial` is then ignored: certificate serial 77 with serial 5 revokes 77.
void API::handleRevokeSSHCert(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const std::string tenant = principalFromContext(r);
  types::RevokeSSHCertRequest req;
  if (!decodeJSON(w, r, req)) return;
  uint64_t serial = 0;
  if (!req.certificate.empty()) {
    auto parsed = sshkey::ParseAuthorizedKey(req.certificate);
    if (!parsed) return httpserver::WriteError(w, 400, "invalid certificate");
    // A plain public key parses too, but holds no certificate, hence the null check before `cert`
    // is read.
    const sshkey::Certificate* cert = parsed->key.Cert();
    if (cert == nullptr) return httpserver::WriteError(w, 400, "not a certificate");
    auto owner = st_.TenantForUserCA(sshkey::AuthorizedKeyLine(cert->signature_key));
    // Two layers: the outer one is a failed store read, the inner one is empty when no tenant has
    // registered the signing CA. In that second case the serial is recorded under the caller.
    if (!owner) return internalError(log_, w, "revoke ssh cert", owner.error());
    // Another tenant's certificate answers as if it did not exist.
    if (*owner && **owner != tenant) return httpserver::WriteError(w, 404, "not found");
    serial = cert->serial;
  } else if (!req.serial) {
    // Tests whether the field is present, not its value, because 0 is a serial that can be
    // revoked.
    return httpserver::WriteError(w, 400, "serial or certificate required");
  } else {
    serial = *req.serial;
  }
  if (auto st = st_.RevokeSSHCert(tenant, serial, req.reason); !st) {
    return internalError(log_, w, "revoke ssh cert", st.error());
  }
  audit(tenant, "ssh-cert.revoke",
        {{"remote", clientIP(r)}, {"serial", fmt::format("{}", serial)}, {"reason", req.reason}});
  w.WriteHeader(204);
}

void API::handleListRevokedSSHCerts(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto rows = st_.ListRevokedSSHCerts(principalFromContext(r));
  if (!rows) return internalError(log_, w, "list revoked ssh certs", rows.error());
  std::vector<types::RevokedCert> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    // The serial goes out as a decimal string, since JSON readers that hold numbers as doubles
    // lose exactness above 2^53.
    out.push_back({fmt::format("{}", row.Serial), row.RevokedAt, row.Reason});
  }
  writeJSON(w, 200, out);
}

}  // namespace tarno::server::api
