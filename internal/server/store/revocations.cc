// Revoked SSH user certificates, per tenant.
#include <bit>

#include "internal/server/store/db.h"
#include "internal/server/store/store.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {

using base::Fail;
using base::Failw;
using base::Result;
using base::Status;

// Serials are unsigned 64-bit; SQLite integers are signed. The same bits both ways keep
// uniqueness and lookups exact.
static int64_t StoredSerial(uint64_t serial) { return std::bit_cast<int64_t>(serial); }

// The first revocation stands: a repeat for the same tenant and serial keeps the earlier time and
// reason and still returns success.
Status Store::RevokeSSHCert(std::string_view tenant, uint64_t serial, std::string_view reason) {
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "revoke ssh cert");
  auto ins = c->Exec(
      "INSERT INTO revoked_ssh_certs (tenant, serial, revoked_at, reason) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(tenant, serial) DO NOTHING",
      tenant, StoredSerial(serial), NowText(), reason);
  if (!ins) return Failw(ins.error(), "revoke ssh cert");
  return {};
}

// Matches tenant and serial together, so a revocation under one tenant does not answer for
// another. A failed lookup is an error, not false; callers must keep the two apart.
Result<bool> Store::IsSSHCertRevoked(std::string_view tenant, uint64_t serial) {
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "lookup revoked ssh cert");
  // EXISTS yields one row holding 0 or 1, even when nothing matches.
  auto row = c->QueryRow(
      "SELECT EXISTS (SELECT 1 FROM revoked_ssh_certs WHERE tenant = ?1 AND serial = ?2)",
      tenant, StoredSerial(serial));
  if (!row) return Failw(row.error(), "lookup revoked ssh cert");
  return row->Int(0) != 0;
}

Result<std::vector<RevokedCert>> Store::ListRevokedSSHCerts(std::string_view tenant) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  // Times have whole seconds, so the serial settles ties. It compares as the signed stored value:
  // 2^64-1 is kept as -1 and comes after 5 within the same second.
  auto st = c->Query(
      "SELECT serial, revoked_at, reason FROM revoked_ssh_certs WHERE tenant = ?1 "
      "ORDER BY revoked_at DESC, serial DESC",
      tenant);
  if (!st) return Fail(st.error());
  std::vector<RevokedCert> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    // Casting the bits back undoes StoredSerial: a stored -1 reads as 2^64-1 again.
    out.push_back(RevokedCert{std::bit_cast<uint64_t>(st->Int(0)), parseTime(st->Text(1)),
                              st->Text(2)});
  }
}

}  // namespace tarno::server::store
