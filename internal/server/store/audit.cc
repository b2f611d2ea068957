// The audit log: append, per-tenant and per-VM listings, retention pruning.
#include "internal/server/store/db.h"
#include "internal/server/store/store.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// Rows of (at, action, detail), all read before returning.
Result<std::vector<AuditEntry>> scanAuditRows(Stmt& st) {
  std::vector<AuditEntry> out;
  for (;;) {
    auto row = st.Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(AuditEntry{parseTime(st.Text(0)), st.Text(1), st.Text(2)});
  }
}

}  // namespace

Status Store::AppendAudit(std::string_view tenant, std::string_view action,
                          std::string_view detail) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto ins = c->Exec("INSERT INTO audit_log (at, tenant, action, detail) VALUES (?1, ?2, ?3, ?4)",
                     NowText(), tenant, action, detail);
  if (!ins) return Fail(ins.error());
  return {};
}

Result<std::vector<AuditEntry>> Store::ListAudit(std::string_view tenant, int64_t limit) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto st = c->Query(
      "SELECT at, action, detail FROM audit_log WHERE tenant = ?1 ORDER BY id DESC LIMIT ?2",
      tenant, limit);
  if (!st) return Fail(st.error());
  return scanAuditRows(*st);
}

Result<std::vector<AuditEntry>> Store::ListVMEvents(std::string_view tenant,
                                                    std::string_view vm_id, int64_t limit) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  // A detail that is not JSON (the column's default '' is not) must not fail the whole
  // listing: CASE guarantees that json_extract only ever sees valid JSON, whatever order
  // the planner evaluates the WHERE terms in.
  auto st = c->Query(
      "SELECT at, action, detail FROM audit_log WHERE tenant = ?1 AND "
      "CASE WHEN json_valid(detail) THEN json_extract(detail, '$.vm_id') END = ?2 "
      "ORDER BY id DESC LIMIT ?3",
      tenant, vm_id, limit);
  if (!st) return Fail(st.error());
  return scanAuditRows(*st);
}

Result<int64_t> Store::PruneAudit(base::Duration older_than) {
  if (older_than <= base::Duration::zero()) return 0;
  std::string cutoff = timeText(clock_.Now() - older_than);
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto del = c->Exec("DELETE FROM audit_log WHERE at < ?1", cutoff);
  if (!del) return Fail(del.error());
  return *del;
}

}  // namespace tarno::server::store
