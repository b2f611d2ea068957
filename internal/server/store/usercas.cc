// Tenants' SSH user CAs: public keys registered per tenant, unique across tenants.
#include "internal/server/store/internal.h"
#include "internal/server/store/store.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {

using base::Fail;
using base::Failw;
using base::Result;
using base::Status;

// Newest first, with ties in the same second ordered by key text so that the result is stable. It
// works on the caller's connection, which lets the start-up backfill share it, and returns errors
// without a prefix so that each caller can add its own.
Result<std::vector<TenantUserCA>> listTenantUserCAs(Conn& q, std::string_view tenant) {
  auto st = q.Query(
      "SELECT tenant, ca_pubkey, scope, label, added_by, created_at FROM tenant_user_cas "
      "WHERE tenant = ?1 ORDER BY created_at DESC, ca_pubkey ASC",
      tenant);
  if (!st) return Fail(st.error());
  std::vector<TenantUserCA> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    // A step without a row marks the end of the results; a tenant without CAs gives an empty list.
    if (!*row) return out;
    out.push_back(TenantUserCA{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4),
                               parseTime(st->Text(5))});
  }
}

Status Store::AddTenantUserCA(std::string_view tenant, std::string_view pubkey,
                              std::string_view scope, std::string_view label,
                              std::string_view added_by) {
  // Filled in before the insert, so an empty scope is never stored by this method.
  if (scope.empty()) scope = "tenant";
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "add tenant user ca");
  // Only the (tenant, key) conflict is a no-op; the same key under another tenant still
  // violates idx_tenant_user_cas_pubkey and is refused.
  auto ins = c->Exec(
      "INSERT INTO tenant_user_cas (tenant, ca_pubkey, scope, label, added_by, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(tenant, ca_pubkey) DO NOTHING",
      tenant, pubkey, scope, label, added_by, NowText());
  // A skipped insert is not an error, and the caller is not told whether the row is new.
  if (!ins) return Failw(ins.error(), "add tenant user ca");
  return {};
}

Result<std::vector<TenantUserCA>> Store::ListTenantUserCAs(std::string_view tenant) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  return listTenantUserCAs(*c, tenant);
}

// Deleting nothing counts as success, so removal can be repeated. The tenant condition keeps one
// tenant from removing another's key.
Status Store::RemoveTenantUserCA(std::string_view tenant, std::string_view pubkey) {
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "remove tenant user ca");
  auto del = c->Exec("DELETE FROM tenant_user_cas WHERE tenant = ?1 AND ca_pubkey = ?2", tenant,
                     pubkey);
  if (!del) return Failw(del.error(), "remove tenant user ca");
  return {};
}

// EXISTS yields exactly one row, 0 or 1, so a tenant without CAs gives false and not a missing
// row.
Result<bool> Store::TenantHasUserCA(std::string_view tenant) {
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "count tenant user cas");
  auto row =
      c->QueryRow("SELECT EXISTS (SELECT 1 FROM tenant_user_cas WHERE tenant = ?1)", tenant);
  if (!row) return Failw(row.error(), "count tenant user cas");
  return row->Int(0) != 0;
}

Result<std::optional<std::string>> Store::TenantForUserCA(std::string_view pubkey) {
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "tenant for user ca");
  auto row = c->QueryRow("SELECT tenant FROM tenant_user_cas WHERE ca_pubkey = ?1", pubkey);
  if (!row) {
    // An unregistered key is a normal answer, returned as nullopt; other failures stay errors so
    // that callers can tell them apart.
    if (base::Is(row.error(), ErrNotFound)) return std::nullopt;
    return Failw(row.error(), "tenant for user ca");
  }
  return row->Text(0);
}

}  // namespace tarno::server::store
