// Delegation routes: begin, complete, look at and end a tenant's SSH delegation.
#include <fmt/format.h>

#include "internal/base/timefmt.h"
#include "internal/server/api/api.h"
#include "internal/server/api/json.h"
#include "internal/server/delegation/keyring.h"
#include "internal/server/store/store.h"
#include "internal/sshkey/sshkey.h"

namespace tarno::server::api {

namespace {

// The shell recipe that signs the delegation key with the user's CA and sends the
// certificate back: key line, principal, delegations URL.
std::string Instructions(std::string_view key_line, std::string_view principal,
                         std::string_view url) {
  // Doubled braces are fmt's escape for literal ones, so only the three single pairs take
  // arguments, in the order key_line, principal, url. The --data body stands in double quotes
  // because the user's shell must expand $(cat …) inside it, which is why the JSON's own quotes
  // carry a backslash.
  return fmt::format(
      "printf '%s\\n' '{}' > tarno-delegation.pub && ssh-keygen -s <your-ca-key> -I "
      "tarno-delegation -n {} -V +8h tarno-delegation.pub && curl -X PUT -H \"Authorization: "
      "Bearer $TARNO_TOKEN\" -H 'Content-Type: application/json' --data \"{{\\\"certificate\\\": "
      "\\\"$(cat tarno-delegation-cert.pub)\\\"}}\" {}",
      key_line, principal, url);
}

// A line that does not parse gives an empty string, not an error, so the audit entry that uses it
// is still written.
std::string FingerprintOf(std::string_view line) {
  auto key = sshkey::ParseAuthorizedKey(line);
  return key ? sshkey::Fingerprint(key->key) : std::string();
}

// The initializer is positional: its order must follow the fields of types::Delegation. The serial
// goes out as decimal text, since a client that reads JSON numbers as doubles would turn
// 9007199254740993 into 9007199254740992.
types::Delegation DelegationResponse(const delegation::Delegation& d) {
  return {d.PublicKey,
          d.CAFingerprint,
          d.KeyID,
          fmt::format("{}", d.Serial),
          d.Principals,
          base::FormatTime(d.ExpiresAt)};
}

}  // namespace

// On nullopt the handlers return without writing anything, so the answer must already have gone
// out through `w`. The null check comes first, which lets each handler use delegations_ unchecked
// once it has a tenant.
std::optional<std::string> API::delegationTenant(httpserver::ResponseWriter& w,
                                                 const httpserver::Request& r) {
  if (delegations_ == nullptr) {
    httpserver::WriteError(w, 503, "this control plane has no SSH CA configured");
    return std::nullopt;
  }
  return userCATenant(w, r);
}

void API::handleBeginDelegation(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto tenant = delegationTenant(w, r);
  if (!tenant) return;
  auto line = delegations_->Begin(*tenant);
  if (!line) {
    log_.Error("api request failed", {{"op", "begin delegation"}, {"err", line.error()}});
    return httpserver::WriteError(w, 500, "internal error");
  }
  audit(*tenant, "delegation.begin", {{"tenant", *tenant}, {"fingerprint", FingerprintOf(*line)}});
  writeJSON(w, 200,
            types::DelegationChallenge{
                *line, delegations_->Principal(),
                Instructions(*line, delegations_->Principal(), URL("/api/v1/delegations"))});
}

void API::handleCompleteDelegation(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto tenant = delegationTenant(w, r);
  if (!tenant) return;
  types::DelegationRequest req;
  if (!decodeJSON(w, r, req)) return;
  if (req.certificate.empty()) return httpserver::WriteError(w, 400, "certificate is required");
  // Trusted: a CA registered to this very tenant.
  auto trusted = [this, t = *tenant](const sshkey::PublicKey& ca) -> base::Result<bool> {
    auto owner = st_.TenantForUserCA(sshkey::AuthorizedKeyLine(ca));
    if (!owner) {
      // The user is told only that the check failed; the cause is for the operator.
      log_.Error("api request failed", {{"op", "complete delegation"}, {"err", owner.error()}});
      // Passed on as an error because false has its own meaning here: the lookup worked and the CA
      // is not this tenant's.
      return base::Fail(owner.error());
    }
    // The first test is for a CA registered to nobody, which gives false; only then may the
    // owner's name be read and compared.
    return *owner && **owner == t;
  };
  auto d = delegations_->Complete(*tenant, req.certificate, trusted);
  if (!d) return httpserver::WriteError(w, 400, d.error().Text());
  // Built before the audit call so that the entry and the reply carry the same formatted serial
  // and expiry.
  types::Delegation out = DelegationResponse(*d);
  audit(*tenant, "delegation.complete",
        {{"tenant", *tenant},
         {"ca_fingerprint", out.ca_fingerprint},
         {"key_id", out.key_id},
         {"serial", out.serial},
         {"expires_at", out.expires_at}});
  writeJSON(w, 200, out);
}

void API::handleGetDelegation(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto tenant = delegationTenant(w, r);
  if (!tenant) return;
  auto d = delegations_->Status(*tenant);
  if (!d) return httpserver::WriteError(w, 404, "no live delegation for this tenant");
  writeJSON(w, 200, DelegationResponse(*d));
}

void API::handleRevokeDelegation(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto tenant = delegationTenant(w, r);
  if (!tenant) return;
  // No outcome is examined, so a tenant without a live delegation also gets the audit entry and
  // the 204.
  delegations_->Revoke(*tenant);
  audit(*tenant, "delegation.revoke", {{"tenant", *tenant}});
  w.WriteHeader(204);
}

}  // namespace tarno::server::api
