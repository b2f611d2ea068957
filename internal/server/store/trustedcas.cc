// The frozen set of trusted user CAs that each VM carries, and its start-up backfill.
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/server/store/internal.h"
#include "internal/server/store/store.h"
#include "internal/sshkey/key.h"

namespace tarno::server::store {

using base::Fail;
using base::Failw;
using base::Result;
using base::Status;

namespace {

// The OpenSSH fingerprint of a stored key line; empty when the line does not read as a key.
std::string LineFingerprint(std::string_view line) {
  auto key = sshkey::ParseAuthorizedKey(line);
  return key ? sshkey::Fingerprint(key->key) : std::string();
}

}  // namespace

std::vector<TrustedCA> FreezeCAs(const std::vector<TenantUserCA>& cas) {
  std::vector<TrustedCA> out;
  out.reserve(cas.size());
  for (const TenantUserCA& ca : cas) {
    out.push_back(TrustedCA{ca.Label, LineFingerprint(ca.Pubkey), ca.Pubkey});
  }
  return out;
}

std::string encodeTrustedCAs(const std::vector<TrustedCA>& cas) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const TrustedCA& ca : cas) {
    nlohmann::ordered_json o;
    o["label"] = ca.Label;
    o["fingerprint"] = ca.Fingerprint;
    o["authorized_key"] = ca.AuthorizedKey;
    arr.push_back(std::move(o));
  }
  return base::JsonDump(arr);
}

namespace {

struct UnrecordedVM {
  std::string id;
  std::string tenant;
};

// Every VM row (tombstoned ones too) without a recorded set, all read before returning.
Result<std::vector<UnrecordedVM>> unrecordedVMs(Conn& q) {
  auto st = q.Query("SELECT id, tenant FROM vms WHERE trusted_cas IS NULL");
  if (!st) return Failw(st.error(), "scan for unrecorded trusted cas");
  std::vector<UnrecordedVM> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Failw(row.error(), "scan for unrecorded trusted cas");
    if (!*row) return out;
    out.push_back(UnrecordedVM{st->Text(0), st->Text(1)});
  }
}

}  // namespace

Status Store::backfillTrustedCAs() {
  std::vector<UnrecordedVM> vms;
  {
    auto c = db_->Acquire();
    if (!c) return Failw(c.error(), "scan for unrecorded trusted cas");
    auto got = unrecordedVMs(*c);
    if (!got) return Fail(got.error());
    vms = std::move(*got);
  }
  if (vms.empty()) return {};

  // Each update stands alone: after a failure the VMs already done keep their set and the
  // next start goes on with the rest.
  std::map<std::string, std::string, std::less<>> frozen;  // tenant -> JSON, once per tenant
  for (const UnrecordedVM& vm : vms) {
    auto c = db_->Acquire();
    if (!c) return Fail(c.error());
    auto it = frozen.find(vm.tenant);
    if (it == frozen.end()) {
      auto cas = listTenantUserCAs(*c, vm.tenant);
      if (!cas) return Failw(cas.error(), "list user cas for {}", vm.tenant);
      it = frozen.emplace(vm.tenant, encodeTrustedCAs(FreezeCAs(*cas))).first;
    }
    auto upd = c->Exec("UPDATE vms SET trusted_cas = ?1 WHERE id = ?2 AND trusted_cas IS NULL",
                       it->second, vm.id);
    if (!upd) return Failw(upd.error(), "freeze trusted cas on {}", vm.id);
  }
  log_.Info("froze the trusted CA set of VMs that had no record",
            {{"vms", static_cast<int64_t>(vms.size())}});
  return {};
}

}  // namespace tarno::server::store
