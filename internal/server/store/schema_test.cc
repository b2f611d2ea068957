// Opening: the schema of a new database, evolution of older shapes, and that opening a
// current database changes and logs nothing.
#include "internal/server/store/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/server/store/internal.h"
#include "internal/server/store/store_testutil.h"

namespace tarno::server::store {
namespace {

using testutil::DataDump;
using testutil::kPool;
using testutil::SchemaDump;
using testutil::StoreFixture;

// A leading part of the warning that Evolve logs for a pool mismatch. The tests search the log for
// it, so rewording the message in store.cc means changing it here too.
constexpr std::string_view kPoolWarning = "--cidr-pool was ignored";
constexpr std::string_view kRekeyWarning =
    "revocations filed under the retired 'default' tenant will no longer deny anything now that "
    "revocation is tenant-scoped; re-revoke them under the owning tenant";

// The shape and the rows of the database at `path`, and its schema version.
struct Snapshot {
  std::string schema, data;
  // SQLite raises this counter on every schema change, so an equal value rules out even a table
  // dropped and created again in the same shape, which the dumps alone would miss.
  int64_t schema_version;
};
Snapshot Take(const std::string& path) {
  auto db = Db::Open(path);
  EXPECT_TRUE(db);
  Snapshot s{SchemaDump(**db), DataDump(**db), 0};
  auto c = (*db)->Acquire();
  s.schema_version = c->QueryRow("PRAGMA schema_version")->Int(0);
  return s;
}

struct OpenTest : StoreFixture {
  // Reopens the database (the old store is closed first).
  void Reopen(std::string_view pool = kPool) {
    store.reset();
    auto s = Store::Open(DbPath(), pool, Opts());
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
  }

  // The shape a database of a fresh directory has, for comparison.
  std::string FreshSchema() {
    // Built by Open itself rather than written out here, so a new table or column needs no change
    // in the tests that compare against it.
    testutil::TempDir other;
    auto s = Store::Open(other.File("fresh.db"), kPool, Opts());
    EXPECT_TRUE(s) << s.error().Text();
    s->reset();
    auto db = Db::Open(other.File("fresh.db"));
    return SchemaDump(**db);
  }

  std::vector<std::string> Columns(std::string_view table) {
    auto db = Raw();
    auto c = db->Acquire();
    // cid is the column's position in the table, so the result also shows where ALTER TABLE
    // appended a column, not only that it exists.
    auto st = c->Query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", table);
    std::vector<std::string> out;
    while (*st->Step()) out.push_back(st->Text(0));
    return out;
  }
};

TEST_F(OpenTest, NewDatabaseHasSeedsAndAddedColumnsLast) {
  EXPECT_EQ(QueryText("SELECT value FROM meta WHERE key = 'epoch'"), "0");
  EXPECT_EQ(QueryText("SELECT value FROM meta WHERE key = 'next_cidr_index'"), "1");
  EXPECT_EQ(QueryText("SELECT value FROM meta WHERE key = 'cidr_pool'"), kPool);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM meta"), 3);

  EXPECT_EQ(Columns("tenants"), (std::vector<std::string>{"id", "name", "created_at",
                                                          "oidc_issuer", "oidc_subject", "email"}));
  EXPECT_EQ(Columns("audit_log"),
            (std::vector<std::string>{"id", "at", "action", "detail", "tenant"}));
  EXPECT_EQ(Columns("revoked_ssh_certs"),
            (std::vector<std::string>{"tenant", "serial", "revoked_at", "reason"}));
  auto vms = Columns("vms");
  // Indexes 0 to 17 end with tenant and 18 to 25 are the eight appended columns, 26 in all. The
  // size is asserted first because the lines below index into the vector and step an iterator to
  // 18.
  ASSERT_EQ(vms.size(), 26u);
  EXPECT_EQ(vms[17], "tenant");
  EXPECT_EQ(std::vector<std::string>(vms.begin() + 18, vms.end()),
            (std::vector<std::string>{"injected_key_type", "injected_key_fp",
                                      "injected_key_comment", "ssh_host_pubkey", "trusted_cas",
                                      "persistent", "network", "network_ip"}));
  EXPECT_EQ(Columns("hosts").back(), "uplink_addr");

  int64_t tables = QueryInt(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  EXPECT_EQ(tables, 14);
  // The count reaches 6 only if each name exists, since object names are unique within a schema.
  // tenants_identity is created by Evolve itself, once the columns it covers exist.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('vms_tenant_name', "
                     "'idx_tenant_user_cas_pubkey', 'exposures_host_port_proto', "
                     "'volume_claims_tenant_name', 'volume_attachments_claim', "
                     "'tenants_identity')"),
            6);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(OpenTest, ReopeningCurrentDatabaseChangesAndLogsNothing) {
  // Rows in every table that evolution looks at, including a VM whose CA set is recorded.
  std::string tenant = MakeTenant("alice@example.com");
  ASSERT_TRUE(store->AddTenantUserCA(tenant, "ssh-ed25519 AAAA", "", "ca", "me"));
  ASSERT_TRUE(store->RevokeSSHCert(tenant, 5, "lost"));
  ASSERT_TRUE(store->AppendAudit(tenant, "vm.create", "{}"));
  // The VM's trusted_cas is '[]' and not NULL: a NULL would count as having no record, and the
  // reopening would fill it in and log that.
  Exec(fmt::format(
      "INSERT INTO hosts (id, name, os, arch, provisioner, bridge_cidr, enrolled_at, tenant) "
      "VALUES ('h1', 'h', 'linux', 'amd64', 'p', '', 'x', '{0}');"
      "INSERT INTO vms (id, host_id, name, image_url, image_sha256, vcpus, mem_mb, disk_gb, "
      "power_state, created_at, tenant, trusted_cas) VALUES ('v1', 'h1', 'n', 'u', 's', 1, 1, 1, "
      "'running', 'x', '{0}', '[]')",
      tenant));
  Snapshot before = Take(DbPath());
  log.Clear();

  Reopen();
  Snapshot after = Take(DbPath());
  EXPECT_EQ(after.schema, before.schema);
  EXPECT_EQ(after.data, before.data);
  EXPECT_EQ(after.schema_version, before.schema_version);
  // The streamed text is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
}

// The first value stays in meta, so the mismatch is still there at the second start: two reopens
// give two warnings, not one.
TEST_F(OpenTest, DifferentPoolKeepsStoredValueAndWarnsEachStart) {
  Reopen("10.99.0.0/16");
  Reopen("10.99.0.0/16");
  EXPECT_EQ(QueryText("SELECT value FROM meta WHERE key = 'cidr_pool'"), kPool);
  auto warnings = log.Matching(kPoolWarning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(" WARN "), std::string::npos);
  EXPECT_NE(warnings[0].find("stored=10.77.0.0/16"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("passed=10.99.0.0/16"), std::string::npos) << warnings[0];
}

// A plain TEST, because the fixture's store would already have recorded kPool.
TEST(OpenEmptyPoolTest, FirstEmptyPoolIsStoredAndLaterValueIgnored) {
  testutil::TempDir dir;
  base::FakeClock clock;
  testutil::LogCapture log(clock);
  Options o{.clock = &clock, .logger = &log.logger(), .random_hex = {}};
  // The returned store is a temporary, destroyed at the end of this statement, so the file is
  // closed again before the second Open. An empty pool is stored like any other value and equals
  // the one passed, hence no warning.
  ASSERT_TRUE(Store::Open(dir.File("d.db"), "", o));
  EXPECT_TRUE(log.Lines().empty());
  auto again = Store::Open(dir.File("d.db"), "10.1.0.0/16", o);
  ASSERT_TRUE(again);
  auto w = log.Matching(kPoolWarning);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("stored=\"\""), std::string::npos) << w[0];
}

TEST(OpenFailureTest, EachStepNamesItself) {
  testutil::TempDir dir;
  base::FakeClock clock;
  testutil::LogCapture log(clock);
  Options o{.clock = &clock, .logger = &log.logger(), .random_hex = {}};

  auto missing = Store::Open(dir.File("no/such/dir.db"), kPool, o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open db: unable to open database file");

  // A file that is not a database fails at the first statement: the schema.
  std::string junk = dir.File("junk.db");
  FILE* f = fopen(junk.c_str(), "w");
  fputs(std::string(4096, 'x').c_str(), f);
  fclose(f);
  auto bad = Store::Open(junk, kPool, o);
  ASSERT_FALSE(bad);
  // This prefix is the one Open puts on a failure of Db::Open, so the junk is expected to be
  // refused there, before Evolve runs; a failure of the script itself would read "apply schema:
  // ...".
  EXPECT_TRUE(bad.error().Text().starts_with("open db: ")) << bad.error().Text();

  // A table of an older server that cannot take a column: ensure names table and column.
  std::string path = dir.File("view.db");
  {
    auto db = Db::Open(path);
    ASSERT_TRUE(db);
    auto c = (*db)->Acquire();
    // The script leaves the view alone, as its tables are created only where the name is free. The
    // view lists id, name and created_at, so ensureColumn finds oidc_issuer missing, tries to add
    // it, and SQLite refuses to alter a view.
    ASSERT_TRUE(c->ExecScript(
        "CREATE TABLE t (x); CREATE VIEW tenants AS SELECT x AS id, x AS name, x AS created_at "
        "FROM t"));
  }
  auto view = Store::Open(path, kPool, o);
  ASSERT_FALSE(view);
  // The step's own text with no further prefix: Evolve and Open pass this failure on unwrapped.
  EXPECT_EQ(view.error().Text(), "add tenants.oidc_issuer: Cannot add a column to a view");
}

// ---- Evolution from older shapes ----
//
// An older database is rebuilt from a current one by undoing what the evolution steps do:
// dropping the columns they add, giving back what they remove, and keying
// revoked_ssh_certs by serial alone without a tenant.

struct EvolutionTest : OpenTest {
  std::unique_ptr<Db> OldDb() {
    store.reset();
    return Raw();
  }

  void DropAdded(Db& db, const AddedColumn& col) {
    auto c = db.Acquire();
    if (col.table == "tenants") {
      // SQLite refuses to drop a column that an index uses, and this one uses oidc_issuer and
      // oidc_subject. IF EXISTS, because the call is repeated for further tenants columns; Evolve
      // creates the index again.
      ASSERT_TRUE(c->ExecScript("DROP INDEX IF EXISTS tenants_identity"));
    }
    if (col.table == "revoked_ssh_certs") {
      // tenant is part of this table's primary key, and SQLite cannot drop such a column, so the
      // whole table is replaced and its rows are lost.
      MakeSerialKeyedRevocations(*c);
      return;
    }
    ASSERT_TRUE(c->ExecScript(fmt::format("ALTER TABLE {} DROP COLUMN {}", col.table, col.column)));
  }

  // The oldest revocation table: no tenant, keyed by serial alone.
  void MakeSerialKeyedRevocations(Conn& c) {
    ASSERT_TRUE(c.ExecScript(
        "DROP TABLE revoked_ssh_certs;"
        "CREATE TABLE revoked_ssh_certs (serial INTEGER PRIMARY KEY, revoked_at DATETIME NOT "
        "NULL, reason TEXT NOT NULL DEFAULT '')"));
  }

  void AddRetired(Db& db) {
    auto c = db.Acquire();
    // The retired table gets a row so that it is dropped while holding data, and the added column
    // needs a default because SQLite refuses to add a NOT NULL column without one.
    ASSERT_TRUE(c->ExecScript(
        "CREATE TABLE freed_cidrs (cidr TEXT PRIMARY KEY);"
        "INSERT INTO freed_cidrs VALUES ('10.77.3.0/24');"
        "ALTER TABLE vms ADD COLUMN ssh_host_key TEXT NOT NULL DEFAULT '';"
        "CREATE UNIQUE INDEX exposures_host_port ON exposures(host_id, host_port)"));
  }
};

TEST_F(EvolutionTest, EveryOlderShapeReachesTheCurrentOne) {
  // Columns were added one after another, so the database of an older server lacks a
  // suffix of the added columns: the shape before column i lacks columns i and later.
  const std::string want = FreshSchema();
  // i = 0 lacks all 14 added columns, i = 13 only the last.
  for (size_t i = 0; i < kAddedColumns.size(); ++i) {
    SCOPED_TRACE(fmt::format("before {}.{}", kAddedColumns[i].table, kAddedColumns[i].column));
    testutil::TempDir d;
    std::string path = d.File("old.db");
    ASSERT_TRUE(Store::Open(path, kPool, Opts()));
    {
      auto db = Db::Open(path);
      ASSERT_TRUE(db);
      // Drops from the last column down to i. The decrement sits in the condition so that the
      // unsigned j can reach 0 and the loop still stops: for i = 12 it takes 13, then 12.
      for (size_t j = kAddedColumns.size(); j-- > i;) DropAdded(**db, kAddedColumns[j]);
      // Guards the test against proving nothing: if the undoing had no effect, the comparison
      // below would hold anyway.
      EXPECT_NE(SchemaDump(**db), want);
    }
    log.Clear();
    auto s = Store::Open(path, kPool, Opts());
    ASSERT_TRUE(s) << s.error().Text();
    s->reset();
    auto db = Db::Open(path);
    EXPECT_EQ(SchemaDump(**db), want);
    // Silence holds even where the revocation table is rekeyed, since it has no rows under
    // 'default' to warn about.
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  }
}

TEST_F(EvolutionTest, OldestShapeReachesCurrentShapeKeepingRows) {
  const std::string want = FreshSchema();
  std::string tenant = MakeTenant("bob@example.com");
  {
    auto db = OldDb();
    for (auto it = kAddedColumns.rbegin(); it != kAddedColumns.rend(); ++it) DropAdded(*db, *it);
    AddRetired(*db);
    // Acquired only now: DropAdded and AddRetired each take the connection themselves, and it has
    // one user at a time.
    auto c = db->Acquire();
    // The rows name only columns that exist in the old shape, so audit_log gets no tenant. Serial
    // -1 is how a serial with the top bit set is stored: as unsigned 64 bits it is
    // 18446744073709551615.
    ASSERT_TRUE(c->ExecScript(fmt::format(
        "INSERT INTO revoked_ssh_certs (serial, revoked_at, reason) VALUES "
        "  (-1, '2025-01-01T00:00:00Z', 'top bit'), (42, '2025-02-01T00:00:00Z', 'lost');"
        "INSERT INTO audit_log (at, action, detail) VALUES ('2025-01-01T00:00:00Z', 'old', '');"
        "INSERT INTO hosts (id, name, os, arch, provisioner, bridge_cidr, enrolled_at, tenant) "
        "  VALUES ('h1', 'h', 'linux', 'amd64', 'p', '', 'x', '{0}');"
        "INSERT INTO vms (id, host_id, name, image_url, image_sha256, vcpus, mem_mb, disk_gb, "
        "  power_state, created_at, tenant, ssh_host_key) VALUES "
        "  ('v1', 'h1', 'n', 'u', 's', 1, 1, 1, 'running', 'x', '{0}', 'old key')",
        tenant)));
  }
  log.Clear();
  Reopen();

  auto db = Raw();
  EXPECT_EQ(SchemaDump(*db), want);
  // Rows kept, taking the defaults of the columns added under them.
  EXPECT_EQ(QueryText("SELECT group_concat(tenant || ':' || serial || ':' || reason, ',') FROM "
                      "(SELECT * FROM revoked_ssh_certs ORDER BY serial)"),
            "default:-1:top bit,default:42:lost");
  EXPECT_EQ(QueryText("SELECT tenant FROM audit_log"), "default");
  // Whatever the tenant held in these columns went with them when they were dropped, and the
  // re-added ones are empty. tenants_identity skips rows with an empty subject, so several such
  // tenants can coexist.
  EXPECT_EQ(QueryText("SELECT email || '|' || oidc_subject FROM tenants"), "|");
  EXPECT_EQ(QueryText("SELECT network || '|' || persistent FROM vms"), "|1");
  EXPECT_EQ(QueryText("SELECT uplink_addr FROM hosts"), "");
  // The VM had no recorded CA set; its tenant has none, so it holds the empty set.
  EXPECT_EQ(QueryText("SELECT trusted_cas FROM vms"), "[]");

  EXPECT_EQ(log.Matching("dropped retired column").size(), 1u);
  auto dropped = log.Matching("dropped retired column");
  EXPECT_NE(dropped[0].find(" INFO "), std::string::npos);
  EXPECT_NE(dropped[0].find("table=vms column=ssh_host_key"), std::string::npos) << dropped[0];
  auto rekey = log.Matching(kRekeyWarning);
  ASSERT_EQ(rekey.size(), 1u);
  EXPECT_NE(rekey[0].find(" WARN "), std::string::npos);
  EXPECT_NE(rekey[0].find("rows=2"), std::string::npos) << rekey[0];
  EXPECT_EQ(log.Matching("froze the trusted CA set").size(), 1u);

  // And the next start finds nothing to do.
  log.Clear();
  Snapshot before = Take(DbPath());
  Reopen();
  Snapshot after = Take(DbPath());
  EXPECT_EQ(after.schema_version, before.schema_version);
  EXPECT_EQ(after.data, before.data);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(EvolutionTest, RekeyWithoutDefaultRowsDoesNotWarn) {
  {
    auto db = OldDb();
    auto c = db->Acquire();
    // The rebuilt table is empty, so the key still changes but no revocation ends up under
    // 'default'.
    MakeSerialKeyedRevocations(*c);
  }
  log.Clear();
  Reopen();
  EXPECT_TRUE(log.Matching(kRekeyWarning).empty());
  auto pk = pkColumns(*Raw(), "revoked_ssh_certs");
  ASSERT_TRUE(pk);
  EXPECT_EQ(*pk, (std::vector<std::string>{"tenant", "serial"}));
  // Two tenants can now revoke the same serial.
  std::string a = MakeTenant("a@x"), b = MakeTenant("b@x");
  ASSERT_TRUE(store->RevokeSSHCert(a, 9, ""));
  ASSERT_TRUE(store->RevokeSSHCert(b, 9, ""));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM revoked_ssh_certs"), 2);
}

// A table that declares no primary key, such as volume_attachments here, gives an empty list and
// not an error.
TEST_F(EvolutionTest, PkColumnsInKeyOrder) {
  auto db = Raw();
  struct Case {
    const char* table;
    std::vector<std::string> want;
  } cases[] = {
      {"tenant_user_cas", {"tenant", "ca_pubkey"}},
      {"revoked_ssh_certs", {"tenant", "serial"}},
      {"meta", {"key"}},
      {"volume_attachments", {}},
  };
  for (const auto& c : cases) {
    auto got = pkColumns(*db, c.table);
    ASSERT_TRUE(got) << c.table;
    EXPECT_EQ(*got, c.want) << c.table;
  }
}

// ---- The frozen CA sets of VMs that have none ----

TEST_F(EvolutionTest, BackfillFreezesEachTenantsSetOnceAndLeavesRecordedSetsAlone) {
  std::string a = MakeTenant("a@x"), b = MakeTenant("b@x");
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP2iUV7qBZ6/zaj+B8os31A0JkLSJ5j2JMbt8lpmT27x";
  ASSERT_TRUE(store->AddTenantUserCA(a, key, "", "laptop", "alice"));
  // v1 and v4 are live VMs of two tenants, v2 is tombstoned by its non-NULL deleted_at, and v3
  // holds a record. 'kept' is no JSON the encoder could produce, so its survival shows that v3 was
  // not rewritten.
  Exec(fmt::format(
      "INSERT INTO hosts (id, name, os, arch, provisioner, bridge_cidr, enrolled_at, tenant) "
      "  VALUES ('h1', 'h', 'linux', 'amd64', 'p', '', 'x', '{0}');"
      "INSERT INTO vms (id, host_id, name, image_url, image_sha256, vcpus, mem_mb, disk_gb, "
      "  power_state, created_at, tenant, trusted_cas, deleted_at) VALUES "
      "  ('v1', 'h1', 'one', 'u', 's', 1, 1, 1, 'running', 'x', '{0}', NULL, NULL),"
      "  ('v2', 'h1', 'two', 'u', 's', 1, 1, 1, 'running', 'x', '{0}', NULL, 'gone'),"
      "  ('v3', 'h1', 'three', 'u', 's', 1, 1, 1, 'running', 'x', '{0}', 'kept', NULL),"
      "  ('v4', 'h1', 'four', 'u', 's', 1, 1, 1, 'running', 'x', '{1}', NULL, NULL)",
      a, b));
  log.Clear();
  Reopen();

  // Read after the reopening, from the same rows that the backfill used. The literals below pin
  // the fingerprint and the JSON layout, so a changed encoding fails here even if both sides
  // change together.
  auto frozen = FreezeCAs(*store->ListTenantUserCAs(a));
  ASSERT_EQ(frozen.size(), 1u);
  EXPECT_EQ(frozen[0].Fingerprint, "SHA256:tTlWStA2jzrFiIIRng/Se+s2Zj0NdDhyuciZ2RTRA60");
  std::string a_json = encodeTrustedCAs(frozen);
  EXPECT_EQ(a_json,
            "[{\"label\":\"laptop\",\"fingerprint\":\"SHA256:tTlWStA2jzrFiIIRng/Se+s2Zj0NdDhyuciZ2RTRA60\","
            "\"authorized_key\":\"" + key + "\"}]");
  EXPECT_EQ(QueryText("SELECT trusted_cas FROM vms WHERE id = 'v1'"), a_json);
  // A tombstoned VM is frozen too; RestoreVM can bring it back.
  EXPECT_EQ(QueryText("SELECT trusted_cas FROM vms WHERE id = 'v2'"), a_json);
  EXPECT_EQ(QueryText("SELECT trusted_cas FROM vms WHERE id = 'v3'"), "kept");
  EXPECT_EQ(QueryText("SELECT trusted_cas FROM vms WHERE id = 'v4'"), "[]");
  auto lines = log.Matching("froze the trusted CA set of VMs that had no record");
  ASSERT_EQ(lines.size(), 1u);
  // One line for the whole backfill and not one per tenant: v1, v2 and v4 make 3, while v3 had a
  // record.
  EXPECT_NE(lines[0].find("vms=3"), std::string::npos) << lines[0];
}

TEST(FreezeCAsTest, FingerprintOnlyForParsableKeys) {
  std::vector<TenantUserCA> cas = {
      {"t", "not a key", "tenant", "junk", "", {}},
      {"t", "ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIP2iUV7qBZ6/zaj+B8os31A0JkLSJ5j2JMbt8lpmT27x",
       "tenant", "type mismatch", "", {}},
      {"t", "ssh-ed25519 !!!", "tenant", "bad base64", "", {}},
      {"t", "ssh-ed25519", "tenant", "no key", "", {}},
  };
  auto frozen = FreezeCAs(cas);
  ASSERT_EQ(frozen.size(), cas.size());
  for (size_t i = 0; i < cas.size(); ++i) {
    EXPECT_EQ(frozen[i].Label, cas[i].Label);
    EXPECT_EQ(frozen[i].AuthorizedKey, cas[i].Pubkey);
    EXPECT_EQ(frozen[i].Fingerprint, "") << cas[i].Label;
  }
  EXPECT_TRUE(FreezeCAs({}).empty());
  // An empty set encodes as "[]", which in the column is distinct from NULL, the mark of a VM
  // without a record.
  EXPECT_EQ(encodeTrustedCAs({}), "[]");
}

// ---- The epoch ----

TEST_F(OpenTest, BumpEpochCommitsWithTheChangeOrNotAtAll) {
  auto db = Raw();
  {
    auto tx = db->BeginWrite();
    ASSERT_TRUE(tx->Exec("INSERT INTO tenants (id, name, created_at) VALUES ('t1', 't1', 'x')"));
    ASSERT_TRUE(bumpEpoch(*tx));
    // Reads the uncommitted value of the first bump through the same transaction, so "0" becomes
    // "1" and then "2".
    ASSERT_TRUE(bumpEpoch(*tx));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(QueryText("SELECT value FROM meta WHERE key = 'epoch'"), "2");

  // A bump that fails rolls back the change it belongs to.
  Exec("CREATE TRIGGER epoch_frozen BEFORE UPDATE ON meta WHEN NEW.key = 'epoch' "
       "BEGIN SELECT RAISE(ABORT, 'epoch frozen'); END");
  {
    auto tx = db->BeginWrite();
    ASSERT_TRUE(tx->Exec("INSERT INTO tenants (id, name, created_at) VALUES ('t2', 't2', 'x')"));
    auto st = bumpEpoch(*tx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "epoch frozen");
  }
  // RAISE(ABORT) undoes only the failed UPDATE; the inserted tenant goes because the transaction
  // was destroyed without Commit.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tenants WHERE id = 't2'"), 0);
  EXPECT_EQ(QueryText("SELECT value FROM meta WHERE key = 'epoch'"), "2");

  // The trigger goes first, as it would also stop this UPDATE of the epoch row.
  Exec("DROP TRIGGER epoch_frozen; UPDATE meta SET value = 'x' WHERE key = 'epoch'");
  auto tx = db->BeginWrite();
  auto st = bumpEpoch(*tx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "epoch \"x\" is not a non-negative decimal below the largest");
}

TEST_F(OpenTest, PingAnswers) {
  EXPECT_TRUE(store->Ping(base::Context::Background().WithTimeout(std::chrono::seconds(5))));
}

}  // namespace
}  // namespace tarno::server::store
