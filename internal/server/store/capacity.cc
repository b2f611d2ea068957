// Capacity: what the store has promised on each host, summed afresh on every call.
#include "internal/server/store/internal.h"
#include "internal/server/store/store.h"

namespace tarno::server::store {

using base::Fail;
using base::Result;

Result<std::map<std::string, Alloc>> allocatedByHost(Conn& q) {
  std::map<std::string, Alloc> out;
  {
    auto st = q.Query(
        "SELECT host_id, COALESCE(SUM(vcpus), 0), COALESCE(SUM(mem_mb), 0), "
        "COALESCE(SUM(disk_gb), 0) FROM vms WHERE deleted_at IS NULL GROUP BY host_id");
    if (!st) return Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      out[st->Text(0)] = Alloc{st->Int(1), st->Int(2), st->Int(3)};
    }
  }
  auto st = q.Query(
      "SELECT host_id, COALESCE(SUM(size_gb), 0) FROM volumes WHERE deleted_at IS NULL "
      "GROUP BY host_id");
  if (!st) return Fail(st.error());
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out[st->Text(0)].DiskGB += st->Int(1);
  }
}

Result<Commitment> Store::CommittedOnHost(std::string_view host_id) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  Commitment out;
  {
    auto row = c->QueryRow(
        "SELECT "
        "COALESCE(SUM(CASE WHEN deleted_at IS NULL THEN vcpus END), 0), "
        "COALESCE(SUM(CASE WHEN deleted_at IS NULL THEN mem_mb END), 0), "
        "COALESCE(SUM(CASE WHEN deleted_at IS NULL THEN disk_gb END), 0), "
        "COALESCE(SUM(CASE WHEN deleted_at IS NOT NULL THEN vcpus END), 0), "
        "COALESCE(SUM(CASE WHEN deleted_at IS NOT NULL THEN mem_mb END), 0), "
        "COALESCE(SUM(CASE WHEN deleted_at IS NOT NULL THEN disk_gb END), 0), "
        "COUNT(deleted_at) "
        "FROM vms WHERE host_id = ?1",
        host_id);
    if (!row) return Fail(row.error());
    out.Live = Alloc{row->Int(0), row->Int(1), row->Int(2)};
    out.Pending = Alloc{row->Int(3), row->Int(4), row->Int(5)};
    out.PendingVMs = row->Int(6);
  }
  auto row = c->QueryRow(
      "SELECT COALESCE(SUM(CASE WHEN deleted_at IS NULL THEN size_gb END), 0), "
      "COALESCE(SUM(CASE WHEN deleted_at IS NOT NULL THEN size_gb END), 0) "
      "FROM volumes WHERE host_id = ?1",
      host_id);
  if (!row) return Fail(row.error());
  out.Live.DiskGB += row->Int(0);
  out.Pending.DiskGB += row->Int(1);
  return out;
}

}  // namespace tarno::server::store
