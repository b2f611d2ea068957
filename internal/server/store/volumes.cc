// Volume claims, their volumes and their attachment to VMs.
#include <fmt/format.h>

#include "internal/server/store/internal.h"
#include "internal/server/store/store.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {

using base::Error;
using base::Fail;
using base::Failw;
using base::Result;
using base::Status;

// The error answers in two ways: base::Is matches ErrClaimAttached, and As<ClaimAttachedError>
// gives the two ids without parsing the text. The payload copies the ids, so it does not depend on
// the caller's views.
Error NewClaimAttachedError(std::string_view claim_id, std::string_view vm_id) {
  return Error::WithPayload(fmt::format("volume claim {} is attached to vm {}", claim_id, vm_id),
                            ClaimAttachedError{std::string(claim_id), std::string(vm_id)},
                            ErrClaimAttached);
}

// Built like the attachment error above. The host id is the one that holds the claim's volume, not
// the one the VM was meant for.
Error NewClaimPinnedError(std::string_view claim_id, std::string_view host_id) {
  return Error::WithPayload(fmt::format("volume claim {} is bound to host {}", claim_id, host_id),
                            ClaimPinnedError{std::string(claim_id), std::string(host_id)},
                            ErrClaimPinned);
}

namespace {

// A claim with its bound volume's host and its attachment.
constexpr std::string_view kClaimSelect =
    "SELECT c.id, c.tenant, c.name, c.size_gb, c.bound_volume_id, v.host_id, a.vm_id, "
    "c.created_at, c.deleted_at FROM volume_claims c "
    "LEFT JOIN volumes v ON v.id = c.bound_volume_id "
    "LEFT JOIN volume_attachments a ON a.claim_id = c.id ";

// The indexes follow the column order of kClaimSelect, so the two must change together. A claim
// without an attachment gets an empty VMID, while deletion is read as an optional so that NULL
// stays distinct from a time.
VolumeClaim scanClaim(const Stmt& r) {
  return VolumeClaim{
      .ID = r.Text(0),
      .Tenant = r.Text(1),
      .Name = r.Text(2),
      .SizeGB = r.Int(3),
      .BoundVolumeID = r.Text(4),
      .HostID = r.Text(5),
      .VMID = r.Text(6),
      .CreatedAt = parseTime(r.Text(7)),
      .DeletedAt = parseNullTime(r.OptText(8)),
  };
}

// The tail becomes part of the SQL, so callers pass fixed text with ?1 for the id. The error goes
// back unwrapped, so a missing row stays a plain ErrNotFound.
Result<VolumeClaim> getClaim(Conn& q, std::string_view where_tail, std::string_view id) {
  auto row = q.QueryRow(fmt::format("{}{}", kClaimSelect, where_tail), id);
  if (!row) return Fail(row.error());
  return scanClaim(*row);
}

}  // namespace

// ---- Inside the store ----

Status bindClaims(Conn& tx, const VM& vm) {
  // Claims are checked and attached one at a time, in the caller's order. If the third fails, the
  // first two are already inserted, so the caller must abandon the transaction. A claim listed
  // twice fails on its second turn, because the lookup then finds the row just inserted for this
  // same VM.
  for (const std::string& claim : vm.VolumeClaimIDs) {
    std::optional<std::string> volume;
    std::string volume_host;
    {
      auto row = tx.QueryRow(
          "SELECT c.bound_volume_id, v.host_id, a.vm_id FROM volume_claims c "
          "LEFT JOIN volumes v ON v.id = c.bound_volume_id "
          "LEFT JOIN volume_attachments a ON a.claim_id = c.id "
          "WHERE c.id = ?1 AND c.tenant = ?2 AND c.deleted_at IS NULL",
          claim, vm.Tenant);
      if (!row) {
        // The query filters on tenant and deletion, so an unknown claim, a tombstoned one and
        // another tenant's all get the same answer. Other errors keep their cause.
        if (base::Is(row.error(), ErrNotFound)) return Fail(ErrClaimNotFound);
        return Failw(row.error(), "lookup claim");
      }
      volume = row->OptText(0);
      volume_host = row->Text(1);
      // Checked before the binding and the host, so a claim that is both attached and on another
      // host is reported as attached.
      if (!row->IsNull(2)) return Fail(NewClaimAttachedError(claim, row->Text(2)));
    }
    // Has to come before the host comparison: an unbound claim has no volume host and would
    // otherwise be reported as pinned.
    if (!volume) return Fail(ErrClaimUnbound);
    if (volume_host != vm.HostID) return Fail(NewClaimPinnedError(claim, volume_host));
    auto ins =
        tx.Exec("INSERT INTO volume_attachments (claim_id, vm_id) VALUES (?1, ?2)", claim, vm.ID);
    if (!ins) {
      // The unique index is the last guard when the lookup saw no attachment. The holder is not
      // known at this point, so the error carries a general phrase in place of a VM id.
      if (SqliteErrorCode(ins.error()) == kSqliteConstraintUnique) {
        return Fail(NewClaimAttachedError(claim, "another vm"));
      }
      return Failw(ins.error(), "attach claim");
    }
  }
  return {};
}

// Fills two parallel lists: entry i of both comes from the same volume row. Deletion is not
// filtered, so tombstoned volumes are included.
Result<HostVolumes> volumesOnHost(Conn& q, std::string_view host_id) {
  auto st = q.Query("SELECT id, claim_id FROM volumes WHERE host_id = ?1 ORDER BY id", host_id);
  if (!st) return Failw(st.error(), "list host volumes");
  HostVolumes out;
  for (;;) {
    auto row = st->Step();
    // Step answers on two levels: a failed result is a storage error, while a good result holding
    // false is the end of the rows.
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.volume_ids.push_back(st->Text(0));
    out.claim_ids.push_back(st->Text(1));
  }
}

// ---- Claims ----

Result<VolumeClaim> Store::CreateVolumeClaimOnHost(std::string_view tenant, std::string_view name,
                                                   int64_t size_gb, std::string_view host_id) {
  // The host check, both inserts and the epoch change share one write transaction. Each early
  // return leaves before Commit, so a refusal keeps nothing.
  auto tx = db_->BeginWrite();
  if (!tx) return Fail(tx.error());
  {
    auto row = tx->QueryRow("SELECT tenant, status FROM hosts WHERE id = ?1", host_id);
    // An unknown host comes back as ErrNotFound, unlike another tenant's host below.
    if (!row) return Fail(row.error());
    // Another tenant's host is answered like one that takes no new work.
    if (row->Text(0) != tenant || row->Text(1) != HostEnrolled) return Fail(ErrHostNotEnrolled);
  }
  // The clock is read once, so the claim row, the volume row and the returned value agree on the
  // creation time.
  const base::TimePoint now = Now();
  const std::string now_text = timeText(now);
  VolumeClaim claim;
  claim.ID = random_hex_(16);  // the claim's id first, then its volume's
  claim.Tenant = std::string(tenant);
  claim.Name = std::string(name);
  claim.SizeGB = size_gb;
  claim.BoundVolumeID = random_hex_(16);
  claim.HostID = std::string(host_id);
  claim.CreatedAt = now;
  // This row already names a volume that is inserted only in the next step; the shared transaction
  // keeps others from seeing the claim without it.
  auto ins = tx->Exec(
      "INSERT INTO volume_claims (id, tenant, name, size_gb, bound_volume_id, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      claim.ID, claim.Tenant, claim.Name, claim.SizeGB, claim.BoundVolumeID, now_text);
  if (!ins) {
    if (SqliteErrorCode(ins.error()) == kSqliteConstraintUnique) return Fail(ErrClaimNameTaken);
    return Failw(ins.error(), "insert volume claim");
  }
  auto vol = tx->Exec(
      "INSERT INTO volumes (id, host_id, claim_id, size_gb, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      claim.BoundVolumeID, claim.HostID, claim.ID, claim.SizeGB, now_text);
  if (!vol) return Failw(vol.error(), "insert volume");
  // Raised in the same transaction as the rows, so the new volume and the new epoch become visible
  // together.
  if (auto st = bumpEpoch(*tx); !st) return Fail(st.error());
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  // Built from what was just written: once committed, the claim exists, and no read
  // afterwards may turn that into a reported failure.
  return claim;
}

Result<std::vector<VolumeClaim>> Store::ListVolumeClaims(std::string_view tenant) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  // The WHERE is glued straight onto kClaimSelect and relies on its trailing space. The id settles
  // the order of claims created in the same second.
  auto st = c->Query(fmt::format("{}WHERE c.tenant = ?1 AND c.deleted_at IS NULL "
                                 "ORDER BY c.created_at, c.id",
                                 kClaimSelect),
                     tenant);
  if (!st) return Fail(st.error());
  std::vector<VolumeClaim> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(scanClaim(*st));
  }
}

Result<VolumeClaim> Store::GetVolumeClaim(std::string_view id) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  return getClaim(*c, "WHERE c.id = ?1 AND c.deleted_at IS NULL", id);
}

// Also returns tombstoned claims, which GetVolumeClaim reports as not found.
Result<VolumeClaim> Store::GetVolumeClaimAny(std::string_view id) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  return getClaim(*c, "WHERE c.id = ?1", id);
}

Status Store::TombstoneVolumeClaim(std::string_view id) {
  auto tx = db_->BeginWrite();
  if (!tx) return Fail(tx.error());
  std::optional<std::string> volume;
  {
    auto row = tx->QueryRow(
        "SELECT a.vm_id, c.bound_volume_id FROM volume_claims c "
        "LEFT JOIN volume_attachments a ON a.claim_id = c.id "
        "WHERE c.id = ?1 AND c.deleted_at IS NULL",
        id);
    if (!row) return Fail(row.error());
    // An attachment to a tombstoned VM counts too: it lasts until that VM's row is deleted for
    // good.
    if (!row->IsNull(0)) return Fail(NewClaimAttachedError(id, row->Text(0)));
    volume = row->OptText(1);
  }
  // One text for both updates, so the claim and its volume carry the same deletion time.
  const std::string now = NowText();
  auto upd = tx->Exec("UPDATE volume_claims SET deleted_at = ?2 WHERE id = ?1", id, now);
  if (!upd) return Fail(upd.error());
  // An unbound claim has no volume on any host, so tombstoning it leaves the epoch alone.
  if (volume) {
    auto vol = tx->Exec("UPDATE volumes SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL",
                        *volume, now);
    if (!vol) return Fail(vol.error());
    if (auto st = bumpEpoch(*tx); !st) return st;
  }
  return tx->Commit();
}

// ---- Volumes ----

Status Store::HardDeleteVolume(std::string_view id) {
  auto tx = db_->BeginWrite();
  if (!tx) return Fail(tx.error());
  std::string claim;
  {
    // Matches only when both the volume and its claim are tombstoned; otherwise the answer is
    // ErrNotFound. The claim id is read here because the volume row that holds it is deleted
    // first.
    auto row = tx->QueryRow(
        "SELECT v.claim_id FROM volumes v JOIN volume_claims c ON c.id = v.claim_id "
        "WHERE v.id = ?1 AND v.deleted_at IS NOT NULL AND c.deleted_at IS NOT NULL",
        id);
    if (!row) return Fail(row.error());
    claim = row->Text(0);
  }
  if (auto del = tx->Exec("DELETE FROM volumes WHERE id = ?1", id); !del) return Fail(del.error());
  if (auto del = tx->Exec("DELETE FROM volume_claims WHERE id = ?1", claim); !del) {
    return Fail(del.error());
  }
  if (auto st = bumpEpoch(*tx); !st) return st;
  return tx->Commit();
}

// Includes tombstoned volumes, with their deletion time set, until HardDeleteVolume removes them.
Result<std::vector<Volume>> Store::ListVolumesForHost(std::string_view host_id) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto st = c->Query(
      "SELECT id, host_id, claim_id, size_gb, created_at, deleted_at FROM volumes "
      "WHERE host_id = ?1 ORDER BY created_at, id",
      host_id);
  if (!st) return Fail(st.error());
  std::vector<Volume> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    // Filled by position, so the SELECT list and the field order of Volume have to stay in step.
    out.push_back(Volume{st->Text(0), st->Text(1), st->Text(2), st->Int(3), parseTime(st->Text(4)),
                         parseNullTime(st->OptText(5))});
  }
}

}  // namespace tarno::server::store
