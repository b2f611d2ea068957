// Exposures: guest ports published on their VM's host, with host-port allocation.
#include <vector>

#include "internal/server/store/internal.h"
#include "internal/server/store/store.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {

using base::Fail;
using base::Failw;
using base::Result;
using base::Status;

namespace {

// The order is a contract with scanExposure, which reads by position; a new column goes at the end
// of both. The e. prefix is needed because ListExposuresForHost joins vms, which has id, tenant
// and host_id columns too.
constexpr std::string_view kExposureColumns =
    "e.id, e.tenant, e.vm_id, e.host_id, e.guest_port, e.host_port, e.protocol, e.scope, "
    "e.created_at";

Exposure scanExposure(const Stmt& r) {
  return Exposure{
      .ID = r.Text(0),
      .Tenant = r.Text(1),
      .VMID = r.Text(2),
      .HostID = r.Text(3),
      .GuestPort = r.Int(4),
      .HostPort = r.Int(5),
      .Protocol = r.Text(6),
      .Scope = r.Text(7),
      .CreatedAt = parseTime(r.Text(8)),
  };
}

// The fixed selection over `exposures e` followed by the caller's FROM/WHERE/ORDER tail;
// all rows read before returning.
template <typename... A>
Result<std::vector<Exposure>> queryExposures(Conn& q, std::string_view tail, const A&... args) {
  // Only the column list and the tail are pasted into the SQL text. Callers pass fixed tails and
  // hand their values over as bound arguments.
  auto st = q.Query(fmt::format("SELECT {} FROM exposures e {}", kExposureColumns, tail), args...);
  if (!st) return Fail(st.error());
  std::vector<Exposure> out;
  for (;;) {
    auto row = st->Step();
    // An error midway drops the rows gathered so far, so a caller never gets a partial list.
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(scanExposure(*st));
  }
}

// The lowest port of the reserved range that the host holds for no protocol, whether or
// not the holder's VM is tombstoned.
Result<int64_t> allocateHostPort(Conn& tx, std::string_view host_id) {
  // One flag per port with both ends included, hence the + 1: a range of 100 to 104 would need
  // five flags.
  std::vector<bool> used(MaxAllocatedHostPort - MinAllocatedHostPort + 1);
  auto st =
      tx.Query("SELECT host_port FROM exposures WHERE host_id = ?1 AND host_port BETWEEN ?2 AND ?3",
               host_id, MinAllocatedHostPort, MaxAllocatedHostPort);
  if (!st) return Failw(st.error(), "read allocated host ports");
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    // BETWEEN keeps the index within the vector. A port held for both tcp and udp just sets the
    // same flag twice.
    used[st->Int(0) - MinAllocatedHostPort] = true;
  }
  // The first unset flag wins: with flags 0 and 1 set, i stops at 2 and the result is the range's
  // minimum plus 2.
  for (size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) return MinAllocatedHostPort + static_cast<int64_t>(i);
  }
  return Fail(ErrNoFreeHostPort);
}

}  // namespace

Result<Exposure> Store::CreateExposure(std::string_view vm_id, int64_t guest_port,
                                       int64_t host_port, std::string_view protocol) {
  // The VM lookup, port choice, insert and epoch bump share one write transaction. Each early
  // return leaves before Commit, so a failure at any step keeps neither the exposure nor the bump.
  auto tx = db_->BeginWrite();
  if (!tx) return Fail(tx.error());
  Exposure e;
  e.VMID = std::string(vm_id);
  e.GuestPort = guest_port;
  e.HostPort = host_port;
  e.Protocol = std::string(protocol);
  e.Scope = "lan";
  {
    // Tenant and host come from the VM's row, not from the caller. A tombstoned VM counts as
    // missing. The block ends the row's life before the next statement runs.
    auto row =
        tx->QueryRow("SELECT tenant, host_id FROM vms WHERE id = ?1 AND deleted_at IS NULL", vm_id);
    if (!row) {
      if (base::Is(row.error(), ErrNotFound)) return Fail(ErrExposureVMNotFound);
      return Failw(row.error(), "lookup vm");
    }
    e.Tenant = row->Text(0);
    e.HostID = row->Text(1);
  }
  // Zero asks for a port from the reserved range. Any other value is used as given, and the insert
  // finds out whether it is taken.
  if (e.HostPort == 0) {
    auto port = allocateHostPort(*tx, e.HostID);
    if (!port) return Fail(port.error());
    e.HostPort = *port;
  }
  e.ID = random_hex_(16);
  e.CreatedAt = Now();
  auto ins = tx->Exec(
      "INSERT INTO exposures (id, tenant, vm_id, host_id, guest_port, host_port, protocol, scope, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      e.ID, e.Tenant, e.VMID, e.HostID, e.GuestPort, e.HostPort, e.Protocol, e.Scope,
      timeText(e.CreatedAt));
  if (!ins) {
    // A unique violation is reported as a taken host port, so callers can test for it by identity;
    // other failures keep their cause under a wrapper.
    if (SqliteErrorCode(ins.error()) == kSqliteConstraintUnique) return Fail(ErrHostPortTaken);
    return Failw(ins.error(), "insert exposure");
  }
  if (auto st = bumpEpoch(*tx); !st) return Failw(st.error(), "bump epoch");
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return e;
}

Result<Exposure> Store::GetExposure(std::string_view id) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto got = queryExposures(*c, "WHERE e.id = ?1", id);
  if (!got) return Fail(got.error());
  // No match is an empty list to queryExposures, so the single-row read turns it into ErrNotFound
  // here.
  if (got->empty()) return Fail(ErrNotFound);
  return std::move(got->front());
}

Result<std::vector<Exposure>> Store::ListExposuresForVM(std::string_view vm_id) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  return queryExposures(*c, "WHERE e.vm_id = ?1 ORDER BY e.host_port, e.protocol", vm_id);
}

Result<std::vector<Exposure>> Store::ListExposuresForHost(std::string_view host_id) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  // The join hides exposures of tombstoned VMs. Their rows stay, and allocateHostPort still counts
  // their ports as held, so a restored VM finds its ports unchanged.
  return queryExposures(*c,
                        "JOIN vms v ON v.id = e.vm_id WHERE e.host_id = ?1 AND "
                        "v.deleted_at IS NULL ORDER BY e.host_port, e.protocol",
                        host_id);
}

Status Store::DeleteExposure(std::string_view id) {
  return mutate(*db_, "DELETE FROM exposures WHERE id = ?1", id);
}

}  // namespace tarno::server::store
