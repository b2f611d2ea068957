// Capacity: what the store has promised on each host, summed afresh on every call.
#include <unordered_map>

#include "internal/server/store/internal.h"
#include "internal/server/store/store.h"

namespace tarno::server::store {

using base::Fail;
using base::Result;

Result<std::map<std::string, Alloc>> allocatedByHost(Conn& q, const std::vector<VM>& vms) {
  // Summed under a hash of the ids first: thousands of VMs, a few hundred hosts.
  std::unordered_map<std::string_view, Alloc> live;
  for (const VM& vm : vms) {
    if (vm.DeletedAt) continue;
    Alloc& a = live[vm.HostID];
    a.VCPUs += vm.VCPUs;
    a.MemMB += vm.MemMB;
    a.DiskGB += vm.DiskGB;
  }
  // Summed here rather than by GROUP BY, which would have the database sort every row.
  auto st = q.Query("SELECT host_id, size_gb FROM volumes WHERE deleted_at IS NULL");
  if (!st) return Fail(st.error());
  std::unordered_map<std::string, int64_t> disk;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    disk[std::string(st->View(0))] += st->Int(1);
  }
  std::map<std::string, Alloc> out;
  for (const auto& [host, a] : live) out.emplace(host, a);
  for (const auto& [host, gb] : disk) out[host].DiskGB += gb;
  return out;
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
