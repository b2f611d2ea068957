// VMs: creation with its claim bindings, changes of desired state, what agents report,
// and the reads behind listings, the fleet snapshot and one host's spec.
#include <charconv>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/server/store/internal.h"
#include "internal/server/store/store.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {

using base::Fail;
using base::Failf;
using base::Failw;
using base::Result;
using base::Status;

namespace {

// scanVM reads these columns by position, from id at 0 through trusted_cas at 13 to deleted_at at
// 24. Adding, removing or moving a column means renumbering there as well.
constexpr std::string_view kVMColumns =
    "id, host_id, name, tenant, image_url, image_sha256, cloud_init, ssh_authorized_key, "
    "ssh_host_pubkey, ssh_host_cert, injected_key_type, injected_key_fp, injected_key_comment, "
    "trusted_cas, vcpus, mem_mb, disk_gb, power_state, network, status, last_error, "
    "assigned_ip, network_ip, created_at, deleted_at";

// A stored set: a JSON array of objects whose known keys hold texts. Anything else does
// not decode, and the set then reads as never recorded.
std::optional<std::vector<TrustedCA>> decodeTrustedCAs(std::string_view text) {
  // An empty set is a recorded set and must stay distinct from nullopt, which means no record.
  // This common text is answered without running the parser.
  if (text == "[]") return std::vector<TrustedCA>{};
  auto doc = base::JsonParse(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<TrustedCA> out;
  out.reserve(doc->size());
  for (const auto& el : *doc) {
    if (!el.is_object()) return std::nullopt;
    TrustedCA ca;
    for (auto [key, field] :
         {std::pair{"label", &ca.Label}, std::pair{"fingerprint", &ca.Fingerprint},
          std::pair{"authorized_key", &ca.AuthorizedKey}}) {
      auto it = el.find(key);
      // A missing or null key leaves its field empty, so {"label":"x"} decodes with an empty
      // fingerprint and key.
      if (it == el.end() || it->is_null()) continue;
      // One value of the wrong type rejects the whole set, not just its element: a partial list
      // would look like a complete record.
      if (!it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    out.push_back(std::move(ca));
  }
  return out;
}

// A prepared statement with texts bound to ?1, ?2, ...
Result<Stmt> prepareWith(Conn& q, std::string_view sql, const std::vector<std::string>& args) {
  auto st = q.Prepare(sql);
  if (!st) return st;
  // SQLite numbers parameters from 1, so args[0] goes to ?1.
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto b = st->Bind(static_cast<int>(i + 1), args[i]); !b) return Fail(b.error());
  }
  return st;
}

// The VM rows matching where_tail, each taking its list out of `volumes`.
Result<std::vector<VM>> scanVMRows(Conn& q, std::string_view where_tail,
                                   const std::vector<std::string>& args, VolumeIDsByVM& volumes) {
  std::vector<VM> out;
  if (where_tail.empty()) {
    // The whole table: counting it first spares moving thousands of records as the vector
    // grows.
    auto n = q.QueryRow("SELECT COUNT(*) FROM vms");
    if (!n) return Fail(n.error());
    out.reserve(static_cast<size_t>(n->Int(0)));
  }
  auto st = prepareWith(q, vmSelect(where_tail), args);
  if (!st) return Fail(st.error());
  TrustedCADecoder cas;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(scanVM(*st, cas));
    // With no attachments left to hand out, the id lookup per row is skipped.
    if (volumes.empty()) continue;
    if (auto it = volumes.find(out.back().ID); it != volumes.end()) {
      // The list is moved, not copied, which leaves an empty one in the caller's map. The map must
      // not be used for these VMs afterwards.
      out.back().VolumeIDs = std::move(it->second);
    }
  }
}

// Reads the epoch inside a transaction.
Result<uint64_t> readEpoch(Conn& q) {
  auto row = q.QueryRow("SELECT value FROM meta WHERE key = 'epoch'");
  if (!row) return Fail(row.error());
  const std::string text = row->Text(0);
  uint64_t v = 0;
  // from_chars stops at the first character that is not a digit, so "12x" yields 12 with end at
  // the 'x'. Comparing end with the end of the text rejects that; ec catches "-1" and values
  // beyond 64 bits.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Failf("{} is not a non-negative integer", base::Quote(text));
  }
  return v;
}

}  // namespace

// ---- Reading rows ----

std::string vmSelect(std::string_view where_tail) {
  // where_tail becomes part of the SQL text unchanged. It must be text written in the code, with
  // values passed as ?1, ?2 through the bound arguments.
  return fmt::format("SELECT {} FROM vms {}", kVMColumns, where_tail);
}

// Each distinct text is decoded once and then served from the cache, which pays off when many VMs
// carry the same set. A text that fails to decode is cached as absent too. NULL never reaches the
// cache.
const std::optional<std::vector<TrustedCA>>& TrustedCADecoder::Decode(bool is_null,
                                                                      std::string_view text) {
  if (is_null) return absent_;
  auto it = cache_.find(text);
  if (it == cache_.end()) it = cache_.emplace(std::string(text), decodeTrustedCAs(text)).first;
  return it->second;
}

// The statement must select exactly the columns of vmSelect and stand on a row. One decoder should
// be shared across the rows of a query so that its cache has an effect.
VM scanVM(const Stmt& r, TrustedCADecoder& cas) {
  VM vm;
  vm.ID = r.Text(0);
  vm.HostID = r.Text(1);
  vm.Name = r.Text(2);
  vm.Tenant = r.Text(3);
  vm.ImageURL = r.Text(4);
  vm.ImageSHA256 = r.Text(5);
  vm.CloudInit = r.Text(6);
  vm.SSHAuthorizedKey = r.Text(7);
  vm.SSHHostPubKey = r.Text(8);
  vm.SSHHostCert = r.Text(9);
  vm.InjectedKeyType = r.Text(10);
  vm.InjectedKeyFP = r.Text(11);
  vm.InjectedKeyComment = r.Text(12);
  vm.TrustedCAs = cas.Decode(r.IsNull(13), r.View(13));
  vm.VCPUs = r.Int(14);
  vm.MemMB = r.Int(15);
  vm.DiskGB = r.Int(16);
  vm.PowerState = r.Text(17);
  vm.Network = r.Text(18);
  vm.Status = r.Text(19);
  vm.LastError = r.Text(20);
  vm.AssignedIP = r.Text(21);
  vm.NetworkIP = r.Text(22);
  vm.CreatedAt = parseTime(r.View(23));
  // Stays absent for a live VM. A deletion time that does not parse becomes the zero time but is
  // still present, so the VM continues to read as deleted.
  if (!r.IsNull(24)) vm.DeletedAt = parseTime(r.View(24));
  return vm;
}

Result<VolumeIDsByVM> volumeIDsByVM(Conn& q, std::string_view where_tail,
                                    const std::vector<std::string>& args) {
  // One query for all the VMs: the attachments of the same rows, in the order they were
  // made (the guest's disk order), each with its claim's volume.
  std::string sql =
      "SELECT a.vm_id, c.bound_volume_id FROM volume_attachments a "
      "JOIN volume_claims c ON c.id = a.claim_id WHERE c.bound_volume_id IS NOT NULL";
  // The caller's condition is reused as a subquery with the same parameter numbers. "WHERE host_id
  // = ?1" becomes "AND a.vm_id IN (SELECT id FROM vms WHERE host_id = ?1)", so the same args fit
  // both this query and the one for the VM rows.
  if (!where_tail.empty())
    sql += fmt::format(" AND a.vm_id IN (SELECT id FROM vms {})", where_tail);
  sql += " ORDER BY a.rowid";
  auto st = prepareWith(q, sql, args);
  if (!st) return Fail(st.error());
  VolumeIDsByVM out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    // Rows of different VMs may interleave; appending keeps the rowid order within each VM's list.
    out[st->Text(0)].push_back(st->Text(1));
  }
}

Result<std::vector<VM>> queryVMs(Conn& q, std::string_view where_tail,
                                 const std::vector<std::string>& args) {
  // Volumes first: the attachments are fewer than the VMs, so they make the smaller map.
  auto volumes = volumeIDsByVM(q, where_tail, args);
  if (!volumes) return Failw(volumes.error(), "read vm volumes");
  return scanVMRows(q, where_tail, args, *volumes);
}

// ---- Creation ----

Status Store::CreateVM(VM vm, const AuditNote* note, PendingSync* durable) {
  // The host check, the insert, the claim bindings, the epoch and the audit entry share one write
  // transaction. Every error return below comes before Commit, so a VM is not left behind without
  // its volumes or its epoch change.
  auto tx = db_->BeginWrite();
  if (!tx) return Fail(tx.error());
  if (vm.ID.empty()) vm.ID = random_hex_(16);
  {
    auto row = tx->QueryRow("SELECT status, tenant FROM hosts WHERE id = ?1", vm.HostID);
    if (!row) {
      if (base::Is(row.error(), ErrNotFound)) return Fail(ErrHostNotFound);
      return Failw(row.error(), "lookup host status");
    }
    if (row->Text(0) != HostEnrolled) return Fail(ErrHostNotEnrolled);
    // The tenant is taken from the host and replaces whatever the caller set. Both the VM row and
    // the audit entry use this value.
    vm.Tenant = row->Text(1);
  }
  // An absent set is stored as NULL, which is what backfillTrustedCAs looks for. An empty set is
  // stored as a JSON array and is therefore left alone by the backfill.
  std::optional<std::string> cas;
  if (vm.TrustedCAs) cas = encodeTrustedCAs(*vm.TrustedCAs);
  auto ins = tx->Exec(
      "INSERT INTO vms (id, host_id, name, tenant, image_url, image_sha256, cloud_init, "
      "ssh_authorized_key, injected_key_type, injected_key_fp, injected_key_comment, "
      "trusted_cas, vcpus, mem_mb, disk_gb, power_state, network, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
      vm.ID, vm.HostID, vm.Name, vm.Tenant, vm.ImageURL, vm.ImageSHA256, vm.CloudInit,
      vm.SSHAuthorizedKey, vm.InjectedKeyType, vm.InjectedKeyFP, vm.InjectedKeyComment, cas,
      vm.VCPUs, vm.MemMB, vm.DiskGB, vm.PowerState, vm.Network, NowText());
  if (!ins) {
    // Name conflicts are left to the database's unique index and translated here into errors that
    // callers can test for.
    switch (SqliteErrorCode(ins.error())) {
      case kSqliteConstraintForeignKey:
        return Fail(ErrHostNotFound);
      case kSqliteConstraintUnique:
        return Fail(ErrNameTaken);
      default:
        return Failw(ins.error(), "insert vm");
    }
  }
  if (auto st = bindClaims(*tx, vm); !st) return st;
  if (auto st = bumpEpoch(*tx); !st) return Failw(st.error(), "bump epoch");
  // Written in the same transaction, so a failed audit entry also prevents the creation.
  if (note != nullptr) {
    auto audit =
        tx->Exec("INSERT INTO audit_log (at, tenant, action, detail) VALUES (?1, ?2, ?3, ?4)",
                 NowText(), vm.Tenant, note->Action, note->Detail);
    if (!audit) return Failw(audit.error(), "append audit");
  }
  if (durable != nullptr) tx->DeferSync(*durable);
  return tx->Commit();
}

// ---- Changes of desired state ----

Status Store::SetVMPower(std::string_view id, std::string_view power) {
  // The condition leaves a tombstoned VM's power state as it was at deletion.
  return mutate(*db_, "UPDATE vms SET power_state = ?2 WHERE id = ?1 AND deleted_at IS NULL", id,
                power);
}

// Only marks the row, which RestoreVM can undo until one of the delete methods removes it. The
// condition keeps a repeated call from moving the first deletion time.
Status Store::TombstoneVM(std::string_view id) {
  return mutate(*db_, "UPDATE vms SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL", id,
                NowText());
}

// Clears the mark set by TombstoneVM and matches only rows that carry it.
Status Store::RestoreVM(std::string_view id) {
  auto st =
      mutate(*db_, "UPDATE vms SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL", id);
  // The only uniqueness a restore can break: a live VM of the tenant took the name since.
  if (!st && SqliteErrorCode(st.error()) == kSqliteConstraintUnique) return Fail(ErrNameTaken);
  return st;
}

// Removes the row for good, but only after TombstoneVM has marked it and only for the host it
// belongs to.
Status Store::HardDeleteVM(std::string_view id, std::string_view host_id) {
  return mutate(*db_, "DELETE FROM vms WHERE id = ?1 AND host_id = ?2 AND deleted_at IS NOT NULL",
                id, host_id);
}

// The same removal without the host condition; the VM must still be tombstoned first.
Status Store::ForceDeleteVM(std::string_view id) {
  return mutate(*db_, "DELETE FROM vms WHERE id = ?1 AND deleted_at IS NOT NULL", id);
}

// ---- What agents report (no epoch increment) ----

Result<std::string> Store::RecordVMStatus(std::string_view id, std::string_view host_id,
                                          std::string_view status, std::string_view last_error,
                                          std::string_view ip) {
  // An unusable address becomes empty text, which the CASE below reads as "keep the stored one".
  // Status and last_error are still updated, so a bad address does not lose the rest of the
  // report.
  const std::string_view addr = usableAddress(ip) ? ip : std::string_view();
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto n = c->Exec(
      "UPDATE vms SET status = ?3, last_error = ?4, "
      "assigned_ip = CASE WHEN ?5 = '' THEN assigned_ip ELSE ?5 END "
      "WHERE id = ?1 AND host_id = ?2",
      id, host_id, status, last_error, addr);
  if (!n) return Fail(n.error());
  // No row matches when the id is unknown or the VM belongs to another host. Tombstoned VMs do
  // match, so their status can still be reported.
  if (*n == 0) return Fail(ErrNotFound);
  // Returns the address accepted from this report, not the stored one: empty means that
  // assigned_ip was left unchanged.
  return std::string(addr);
}

Status Store::RecordVMNetworkIP(std::string_view id, std::string_view host_id,
                                std::string_view ip) {
  // As in RecordVMStatus, an unusable address keeps the stored one. A VM whose network is empty
  // does not match the update and gives ErrNotFound, even when the id and host are right.
  const std::string_view addr = usableAddress(ip) ? ip : std::string_view();
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto n = c->Exec(
      "UPDATE vms SET network_ip = CASE WHEN ?3 = '' THEN network_ip ELSE ?3 END "
      "WHERE id = ?1 AND host_id = ?2 AND network != ''",
      id, host_id, addr);
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrNotFound);
  return {};
}

// Both values are replaced as given, so an empty cert clears the stored one, unlike the addresses
// above. Tombstoned VMs are not updated and give ErrNotFound.
Status Store::RecordVMHostKey(std::string_view vm_id, std::string_view host_id,
                              std::string_view pubkey, std::string_view cert) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto n = c->Exec(
      "UPDATE vms SET ssh_host_pubkey = ?3, ssh_host_cert = ?4 "
      "WHERE id = ?1 AND host_id = ?2 AND deleted_at IS NULL",
      vm_id, host_id, pubkey, cert);
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrNotFound);
  return {};
}

// ---- Reads ----

Result<VM> Store::GetVM(std::string_view id) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  // There is no condition on deleted_at, so a tombstoned VM is returned too; callers tell it by
  // DeletedAt.
  auto vms = queryVMs(*c, "WHERE id = ?1", {std::string(id)});
  if (!vms) return Fail(vms.error());
  if (vms->empty()) return Fail(ErrNotFound);
  return std::move(vms->front());
}

// Only live VMs are searched, because a tombstoned VM may share its name with a newer live one of
// the same tenant.
Result<VM> Store::VMByTenantName(std::string_view tenant, std::string_view name) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto vms = queryVMs(*c, "WHERE tenant = ?1 AND name = ?2 AND deleted_at IS NULL",
                      {std::string(tenant), std::string(name)});
  if (!vms) return Fail(vms.error());
  if (vms->empty()) return Fail(ErrNotFound);
  return std::move(vms->front());
}

// The empty condition selects the whole table, tombstoned VMs included.
Result<std::vector<VM>> Store::ListVMs() {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  return queryVMs(*c, "");
}

Result<FleetSnapshot> Store::Snapshot() {
  // One read transaction covers all the queries, so hosts, VMs, volumes and allocations describe
  // the same state of the database.
  auto tx = db_->BeginRead();
  if (!tx) return Fail(tx.error());
  FleetSnapshot out;
  auto hosts = listHosts(*tx);
  if (!hosts) return Fail(hosts.error());
  auto vms = queryVMs(*tx, "");
  if (!vms) return Fail(vms.error());
  // Works from the VM list just read, so it has to run before that list is moved into the result.
  auto alloc = allocatedByHost(*tx, *vms);
  if (!alloc) return Fail(alloc.error());
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  out.Hosts = std::move(*hosts);
  out.Allocated = std::move(*alloc);
  out.VMs = std::move(*vms);
  return out;
}

Result<HostSpec> Store::SpecForHost(std::string_view host_id) {
  auto tx = db_->BeginRead();
  if (!tx) return Fail(tx.error());
  HostSpec out;
  // Read in the same transaction as the VMs. Read separately, a change in between could pair a new
  // epoch with the old VMs, and the host would seem up to date without having seen the change.
  auto epoch = readEpoch(*tx);
  if (!epoch) return Failw(epoch.error(), "read epoch");
  // Tombstoned VMs are part of the spec, with DeletedAt set. A host id without VMs gives an empty
  // list, not an error.
  auto vms = queryVMs(*tx, "WHERE host_id = ?1", {std::string(host_id)});
  if (!vms) return Fail(vms.error());
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  out.Epoch = *epoch;
  out.VMs = std::move(*vms);
  return out;
}

}  // namespace tarno::server::store
