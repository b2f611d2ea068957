/*
 * Defines the store's tables and the steps that bring an existing database to that shape. The
 * script creates what is absent but leaves an existing table as it is, so columns added later are
 * listed in kAddedColumns, in the form ensureColumn takes. The remaining steps drop retired
 * tables, indexes and columns, and rebuild revoked_ssh_certs under its two-column key. Each step
 * tests the present state or uses IF EXISTS or IF NOT EXISTS, so repeating it on a finished
 * database changes nothing. The script has to come before ensureColumn, which needs its table, and
 * the re-key needs the tenant column in place.
 */
#include "internal/server/store/schema.h"

#include <fmt/format.h>

namespace tarno::server::store {

using base::Fail;
using base::Failw;
using base::Result;
using base::Status;

namespace {

// The final shape of `revoked_ssh_certs`, shared by the schema script and the re-key.
#define TARNO_REVOKED_SSH_CERTS_COLUMNS                 \
  "  tenant TEXT NOT NULL DEFAULT 'default',\n"         \
  "  serial INTEGER NOT NULL,\n"                        \
  "  revoked_at DATETIME NOT NULL,\n"                   \
  "  reason TEXT NOT NULL DEFAULT '',\n"                \
  "  PRIMARY KEY (tenant, serial)\n"

}  // namespace

// A second run keeps the stored epoch and next_cidr_index, because their inserts give way to
// existing rows. The unique name indexes on vms and volume_claims cover only rows with no
// deleted_at, so a tombstoned row frees its name for reuse. The unique index on volume_attachments
// lets a claim be attached to one VM at a time. An index on a column from kAddedColumns does not
// belong here: on an older database that column would not exist yet. SQLite acts on REFERENCES and
// ON DELETE CASCADE only on connections with foreign keys switched on.
const std::string_view kSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tenants (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS hosts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  os TEXT NOT NULL,
  arch TEXT NOT NULL,
  provisioner TEXT NOT NULL,
  bridge_cidr TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'enrolled',
  enrolled_at DATETIME NOT NULL,
  cred_generation INTEGER NOT NULL DEFAULT 1,
  tenant TEXT NOT NULL DEFAULT 'default' REFERENCES tenants(id),
  os_id TEXT NOT NULL DEFAULT '',
  os_pretty TEXT NOT NULL DEFAULT '',
  os_version TEXT NOT NULL DEFAULT '',
  kernel TEXT NOT NULL DEFAULT '',
  cpu_model TEXT NOT NULL DEFAULT '',
  virt TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS enrollment_tokens (
  token_hash TEXT PRIMARY KEY,
  expires_at DATETIME NOT NULL,
  used_at DATETIME,
  tenant TEXT NOT NULL DEFAULT 'default'
);
CREATE TABLE IF NOT EXISTS vms (
  id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL REFERENCES hosts(id),
  name TEXT NOT NULL,
  image_url TEXT NOT NULL,
  image_sha256 TEXT NOT NULL,
  cloud_init TEXT NOT NULL DEFAULT '',
  ssh_authorized_key TEXT NOT NULL DEFAULT '',
  ssh_host_cert TEXT NOT NULL DEFAULT '',
  vcpus INTEGER NOT NULL,
  mem_mb INTEGER NOT NULL,
  disk_gb INTEGER NOT NULL,
  power_state TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  last_error TEXT NOT NULL DEFAULT '',
  assigned_ip TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL,
  deleted_at DATETIME,
  tenant TEXT NOT NULL DEFAULT 'default' REFERENCES tenants(id)
);
CREATE UNIQUE INDEX IF NOT EXISTS vms_tenant_name ON vms(tenant, name)
  WHERE deleted_at IS NULL;
-- Lookups by host (a host's spec, capacity, decommissioning) and by VM (its
-- volumes, and the cascade when its row goes) would otherwise scan the whole table.
CREATE INDEX IF NOT EXISTS vms_host_id ON vms(host_id);
CREATE TABLE IF NOT EXISTS revoked_ssh_certs (
)sql" TARNO_REVOKED_SSH_CERTS_COLUMNS R"sql();
CREATE TABLE IF NOT EXISTS tenant_user_cas (
  tenant TEXT NOT NULL,
  ca_pubkey TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT 'tenant',
  label TEXT NOT NULL DEFAULT '',
  added_by TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL,
  PRIMARY KEY (tenant, ca_pubkey)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tenant_user_cas_pubkey ON tenant_user_cas(ca_pubkey);
CREATE TABLE IF NOT EXISTS exposures (
  id TEXT PRIMARY KEY,
  tenant TEXT NOT NULL REFERENCES tenants(id),
  vm_id TEXT NOT NULL REFERENCES vms(id) ON DELETE CASCADE,
  host_id TEXT NOT NULL REFERENCES hosts(id),
  guest_port INTEGER NOT NULL,
  host_port INTEGER NOT NULL,
  protocol TEXT NOT NULL DEFAULT 'tcp',
  scope TEXT NOT NULL DEFAULT 'lan',
  created_at DATETIME NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS exposures_host_port_proto
  ON exposures(host_id, host_port, protocol);
CREATE TABLE IF NOT EXISTS volume_claims (
  id TEXT PRIMARY KEY,
  tenant TEXT NOT NULL REFERENCES tenants(id),
  name TEXT NOT NULL,
  size_gb INTEGER NOT NULL,
  bound_volume_id TEXT,
  created_at DATETIME NOT NULL,
  deleted_at DATETIME
);
CREATE UNIQUE INDEX IF NOT EXISTS volume_claims_tenant_name ON volume_claims(tenant, name)
  WHERE deleted_at IS NULL;
CREATE TABLE IF NOT EXISTS volumes (
  id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL REFERENCES hosts(id),
  claim_id TEXT NOT NULL REFERENCES volume_claims(id),
  size_gb INTEGER NOT NULL,
  created_at DATETIME NOT NULL,
  deleted_at DATETIME
);
CREATE TABLE IF NOT EXISTS volume_attachments (
  claim_id TEXT NOT NULL REFERENCES volume_claims(id),
  vm_id TEXT NOT NULL REFERENCES vms(id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX IF NOT EXISTS volume_attachments_claim ON volume_attachments(claim_id);
CREATE INDEX IF NOT EXISTS volume_attachments_vm ON volume_attachments(vm_id);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  tenant TEXT NOT NULL REFERENCES tenants(id),
  created_at DATETIME NOT NULL,
  expires_at DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS api_tokens (
  id TEXT PRIMARY KEY,
  tenant TEXT NOT NULL REFERENCES tenants(id),
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at DATETIME NOT NULL,
  expires_at DATETIME,
  last_used_at DATETIME,
  revoked_at DATETIME
);
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at DATETIME NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
INSERT INTO meta(key, value) VALUES ('epoch', '0') ON CONFLICT(key) DO NOTHING;
INSERT INTO meta(key, value) VALUES ('next_cidr_index', '1') ON CONFLICT(key) DO NOTHING;
)sql";

// SQLite accepts a new NOT NULL column only with a non-null default, which existing rows then
// read. trusted_cas is nullable on purpose of its reader: older rows give NULL, "never recorded",
// which differs from a recorded empty set, "[]". revoked_ssh_certs.tenant is also in the script;
// the entry here serves tables created without it, whose rows then fall under 'default'. The array
// size must follow the entries, since a size too large would leave blank ones at the end.
const std::array<AddedColumn, 14> kAddedColumns = {{
    {"tenants", "oidc_issuer", "TEXT NOT NULL DEFAULT ''"},
    {"tenants", "oidc_subject", "TEXT NOT NULL DEFAULT ''"},
    {"tenants", "email", "TEXT NOT NULL DEFAULT ''"},
    {"audit_log", "tenant", "TEXT NOT NULL DEFAULT 'default'"},
    {"revoked_ssh_certs", "tenant", "TEXT NOT NULL DEFAULT 'default'"},
    {"vms", "injected_key_type", "TEXT NOT NULL DEFAULT ''"},
    {"vms", "injected_key_fp", "TEXT NOT NULL DEFAULT ''"},
    {"vms", "injected_key_comment", "TEXT NOT NULL DEFAULT ''"},
    {"vms", "ssh_host_pubkey", "TEXT NOT NULL DEFAULT ''"},
    {"vms", "trusted_cas", "TEXT"},
    {"vms", "persistent", "INTEGER NOT NULL DEFAULT 1"},
    {"vms", "network", "TEXT NOT NULL DEFAULT ''"},
    {"vms", "network_ip", "TEXT NOT NULL DEFAULT ''"},
    {"hosts", "uplink_addr", "TEXT NOT NULL DEFAULT ''"},
}};

namespace {

// How many columns of `table` are named `column`.
Result<int64_t> CountColumn(Db& db, std::string_view table, std::string_view column) {
  auto c = db.Acquire();
  if (!c) return Fail(c.error());
  auto row = c->QueryRow("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2", table,
                         column);
  if (!row) return Fail(row.error());
  return row->Int(0);
}

Status ExecDDL(Db& db, const std::string& sql) {
  auto c = db.Acquire();
  if (!c) return Fail(c.error());
  return c->ExecScript(sql);
}

}  // namespace

// SQLite's ADD COLUMN has no IF NOT EXISTS, hence the count first. Only the name is compared: a
// column already there under another declaration stays as it is.
Status ensureColumn(Db& db, std::string_view table, std::string_view column,
                    std::string_view declaration) {
  auto n = CountColumn(db, table, column);
  if (!n) return Failw(n.error(), "ensure {}.{}", table, column);
  if (*n > 0) return {};
  // Identifiers cannot be bound in DDL, so all three texts go into the statement unquoted and must
  // be plain SQL fragments fixed in the code, not input.
  auto st = ExecDDL(db, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
  if (!st) return Failw(st.error(), "add {}.{}", table, column);
  return {};
}

// Dropping a table takes its indexes along, so they need no dropIndex of their own.
Status dropTable(Db& db, std::string_view name) {
  auto st = ExecDDL(db, fmt::format("DROP TABLE IF EXISTS {}", name));
  if (!st) return Failw(st.error(), "drop {}", name);
  return {};
}

Status dropIndex(Db& db, std::string_view name) {
  auto st = ExecDDL(db, fmt::format("DROP INDEX IF EXISTS {}", name));
  if (!st) return Failw(st.error(), "drop index {}", name);
  return {};
}

// A missing table counts as a missing column and succeeds without a log line. SQLite refuses to
// drop a column that an index or the primary key uses, so such an index has to go through
// dropIndex first.
Status dropColumn(Db& db, base::Logger& log, std::string_view table, std::string_view column) {
  auto n = CountColumn(db, table, column);
  if (!n) return Failw(n.error(), "check {}.{}", table, column);
  if (*n == 0) return {};
  auto st = ExecDDL(db, fmt::format("ALTER TABLE {} DROP COLUMN {}", table, column));
  if (!st) return Failw(st.error(), "drop {}.{}", table, column);
  log.Info("dropped retired column", {{"table", table}, {"column", column}});
  return {};
}

Result<std::vector<std::string>> pkColumns(Db& db, std::string_view table) {
  auto c = db.Acquire();
  if (!c) return Failw(c.error(), "read primary key of {}", table);
  auto st = c->Query("SELECT name FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk", table);
  if (!st) return Failw(st.error(), "read primary key of {}", table);
  std::vector<std::string> cols;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    cols.push_back(st->Text(0));
  }
  return cols;
}

// SQLite cannot change a primary key in place, so the table is rebuilt: a new one is created,
// filled, and renamed over the old.
Status rekeyRevokedSSHCerts(Db& db, base::Logger& log) {
  auto pk = pkColumns(db, "revoked_ssh_certs");
  if (!pk) return Fail(pk.error());
  // The comparison respects order, so {"serial"} and {"serial", "tenant"} both go on to the
  // rebuild, while a finished table returns here on later runs.
  if (pk->empty() || *pk == std::vector<std::string>{"tenant", "serial"}) return {};

  {
    // Only for the warning: a failing count does not stop the re-key.
    auto c = db.Acquire();
    if (c) {
      // 'default' is what ensureColumn gives rows older than the tenant column, so this counts
      // revocations with no owning tenant on record.
      auto row = c->QueryRow("SELECT COUNT(*) FROM revoked_ssh_certs WHERE tenant = 'default'");
      if (row && row->Int(0) > 0) {
        log.Warn(
            "revocations filed under the retired 'default' tenant will no longer deny anything "
            "now that revocation is tenant-scoped; re-revoke them under the owning tenant",
            {{"rows", row->Int(0)}});
      }
    }
  }

  // All steps share one transaction and take effect only at Commit, so a reader never finds the
  // table missing or half filled.
  auto tx = db.BeginWrite();
  if (!tx) return Fail(tx.error());
  static constexpr std::string_view kSteps[] = {
      "CREATE TABLE revoked_ssh_certs_new (\n" TARNO_REVOKED_SSH_CERTS_COLUMNS ")",
      "INSERT INTO revoked_ssh_certs_new (tenant, serial, revoked_at, reason) "
      "SELECT tenant, serial, revoked_at, reason FROM revoked_ssh_certs",
      "DROP TABLE revoked_ssh_certs",
      "ALTER TABLE revoked_ssh_certs_new RENAME TO revoked_ssh_certs",
  };
  // The order matters: rows are copied before the old table is dropped, and the drop frees the
  // name for the rename. The copy has no conflict clause, so a repeated (tenant, serial) pair
  // would end the re-key with an error; a table keyed on serial alone cannot hold one. Only the
  // four listed columns are carried over.
  for (std::string_view step : kSteps) {
    if (auto st = tx->ExecScript(step); !st) return Failw(st.error(), "rekey revoked_ssh_certs");
  }
  return tx->Commit();
}

#undef TARNO_REVOKED_SSH_CERTS_COLUMNS

}  // namespace tarno::server::store
