// Package-private helpers shared by the store's operation files and their tests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/server/store/db.h"
#include "internal/server/store/netaddr.h"
#include "internal/server/store/records.h"
#include "internal/server/store/store.h"

namespace tarno::server::store {

// The tenant handle derived from an e-mail address: its local part, lower-cased, every
// character outside a-z, 0-9 and "-" replaced by "-", trimmed of "-" at both ends; "user"
// when nothing is left. Never holds a dot.
std::string handleFromEmail(std::string_view email);

// A tenant's user CAs, newest first, ties by key text; all rows read before returning.
base::Result<std::vector<TenantUserCA>> listTenantUserCAs(Conn& q, std::string_view tenant);

// The JSON form kept in vms.trusted_cas: an array of {"label","fingerprint",
// "authorized_key"} objects in that key order; "[]" when empty.
std::string encodeTrustedCAs(const std::vector<TrustedCA>& cas);

// ---- Hosts ----

// The /24 guest subnet number `index` of the pool ("a.b.c.0/24"): the pool's network
// address plus index x 256, which must lie wholly inside the pool. Fails with "cidr pool
// <text> exhausted at host index <n>" otherwise and for any index above 2^23, and for a pool
// that is not IPv4.
base::Result<std::string> subnetForIndex(const IPPrefix& pool, int64_t index);
// A guest subnet must be an IPv4 prefix: "guest cidr <quoted>: <cause>" / "guest cidr <quoted> must be IPv4".
base::Status validGuestCIDR(std::string_view text);
// An IP address other hosts could reach: not unspecified, loopback, link-local (unicast or
// multicast) nor multicast. IPv4-mapped IPv6 addresses are judged as IPv4.
bool usableAddress(std::string_view text);
// Every host row, in no defined order, all read before returning.
base::Result<std::vector<Host>> listHosts(Conn& q);
// Inside a write transaction: one audit row.
base::Status appendAuditRow(Conn& tx, std::string_view at, std::string_view tenant,
                            std::string_view action, std::string_view detail);

// ---- VMs ----

// "SELECT <the 25 VM columns> FROM vms <where_tail>".
std::string vmSelect(std::string_view where_tail);
// Decodes the vms.trusted_cas texts of one read, each distinct text once (the VMs of a
// tenant usually share one).
class TrustedCADecoder {
 public:
  // Absent for SQL NULL (is_null), else the decoded `text`.
  const std::optional<std::vector<TrustedCA>>& Decode(bool is_null, std::string_view text);

 private:
  std::map<std::string, std::optional<std::vector<TrustedCA>>, std::less<>> cache_;
  std::optional<std::vector<TrustedCA>> absent_;
};
// One row of vmSelect into a VM (VolumeIDs left empty).
VM scanVM(const Stmt& row, TrustedCADecoder& cas);
// VM id -> the bound volume of each of its attachments, in attach order.
using VolumeIDsByVM = std::unordered_map<std::string, std::vector<std::string>>;
// The volume lists of the VMs matching `where_tail` with `args`, in one query.
base::Result<VolumeIDsByVM> volumeIDsByVM(Conn& q, std::string_view where_tail,
                                          const std::vector<std::string>& args);

// The VM rows matching `where_tail` (arguments ?1, ?2, ... all texts), all read before
// returning, each with its VolumeIDs. "read vm volumes: <cause>" when the volume lists fail.
base::Result<std::vector<VM>> queryVMs(Conn& q, std::string_view where_tail,
                                       const std::vector<std::string>& args = {});

// One changing statement in a write transaction of its own: ErrNotFound when it changes
// no row; otherwise the epoch is raised beside it. Failures come back unchanged.
template <typename... A>
base::Status mutate(Db& db, std::string_view sql, const A&... args) {
  auto tx = db.BeginWrite();
  if (!tx) return base::Fail(tx.error());
  auto n = tx->Exec(sql, args...);
  if (!n) return base::Fail(n.error());
  if (*n == 0) return base::Fail(ErrNotFound);
  if (auto st = bumpEpoch(*tx); !st) return st;
  return tx->Commit();
}

// ---- Capacity ----

// The live VMs' sums per host, plus live volumes on DiskGB; hosts holding neither are
// absent. `vms` must be every VM row, read in the same transaction as q's: the sums are
// taken from it rather than from a second pass over the table.
base::Result<std::map<std::string, Alloc>> allocatedByHost(Conn& q, const std::vector<VM>& vms);

// ---- Volumes ----

// Inside CreateVM's transaction: attaches vm.VolumeClaimIDs in order to the inserted VM.
base::Status bindClaims(Conn& tx, const VM& vm);

struct HostVolumes {
  std::vector<std::string> volume_ids;  // ascending
  std::vector<std::string> claim_ids;   // of the same volumes
};
// Every volume row of the host, deleted or not.
base::Result<HostVolumes> volumesOnHost(Conn& q, std::string_view host_id);

}  // namespace tarno::server::store
