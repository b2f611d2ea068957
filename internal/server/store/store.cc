/*
 * Turns a database file into a ready Store: Open connects, Evolve runs the schema script and the
 * steps declared in schema.h, and backfillTrustedCAs then completes the VM rows. The order
 * matters, since later steps rely on what earlier ones left, and the first failure ends the
 * opening. Apart from that path stand the clock readings and bumpEpoch, which works inside the
 * caller's transaction and not on a Store.
 */
#include "internal/server/store/store.h"

#include <charconv>
#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/base/quote.h"
#include "internal/random/random.h"
#include "internal/server/store/db.h"
#include "internal/server/store/schema.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {

using base::Fail;
using base::Failw;
using base::Result;
using base::Status;

std::string hashToken(std::string_view secret) { return base::Sha256Hex(secret); }

Store::Store(std::unique_ptr<Db> db, std::string db_dir, Options options)
    : db_(std::move(db)),
      db_dir_(std::move(db_dir)),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      log_(options.logger ? *options.logger : base::Log()),
      random_hex_(options.random_hex ? std::move(options.random_hex)
                                     : std::function<std::string(size_t)>(random::Hex)) {}

// Defined here because store.h only declares Db, and deleting through unique_ptr needs the
// complete type.
Store::~Store() = default;

base::TimePoint Store::Now() const {
  return std::chrono::floor<std::chrono::seconds>(clock_.Now());
}

std::string Store::NowText() const { return timeText(clock_.Now()); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, std::string_view cidr_pool,
                                           Options options) {
  auto db = Db::Open(path);
  if (!db) return Failw(db.error(), "open db");

  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, so "d.db" gives "." and "/srv/d.db" gives "/srv".
  std::string dir = parent.empty() ? std::string(".") : parent.string();
  // From here on, a failure destroys the store and with it closes the database.
  std::unique_ptr<Store> s(new Store(std::move(*db), std::move(dir), std::move(options)));
  if (auto st = s->Evolve(cidr_pool); !st) return Fail(st.error());
  if (auto st = s->backfillTrustedCAs(); !st) return Fail(st.error());
  return s;
}

Status Store::Evolve(std::string_view cidr_pool) {
  Db& db = *db_;
  {
    // The scope gives the connection back before ensureColumn, which is handed the Db and takes
    // the connection itself.
    auto c = db.Acquire();
    if (!c) return Failw(c.error(), "apply schema");
    if (auto st = c->ExecScript(kSchemaScript); !st) return Failw(st.error(), "apply schema");
  }
  for (const AddedColumn& col : kAddedColumns) {
    if (auto st = ensureColumn(db, col.table, col.column, col.declaration); !st) return st;
  }
  if (auto st = dropTable(db, kRetiredTable); !st) return st;
  // Runs after the column loop, so older revocations already carry a tenant, 'default', when they
  // move to the new key.
  if (auto st = rekeyRevokedSSHCerts(db, log_); !st) return st;
  if (auto st = dropColumn(db, log_, kRetiredColumnTable, kRetiredColumn); !st) return st;
  if (auto st = dropIndex(db, kRetiredIndex); !st) return st;

  auto c = db.Acquire();
  if (!c) return Fail(c.error());
  // Kept out of the script, which runs before the loop above has added these columns to an older
  // tenants table. Rows with an empty subject stay outside the index, so tenants without an
  // identity do not collide.
  auto idx = c->Exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS tenants_identity ON tenants(oidc_issuer, oidc_subject) "
      "WHERE oidc_subject != ''");
  if (!idx) return Failw(idx.error(), "create tenants_identity index");
  auto seeded = c->Exec(
      "INSERT INTO meta(key, value) VALUES ('cidr_pool', ?1) ON CONFLICT(key) DO NOTHING",
      cidr_pool);
  if (!seeded) return Failw(seeded.error(), "seed cidr_pool");
  std::string stored;
  {
    auto row = c->QueryRow("SELECT value FROM meta WHERE key = 'cidr_pool'");
    if (!row) return Failw(row.error(), "read cidr_pool");
    stored = row->Text(0);
  }
  if (stored != cidr_pool) {
    log_.Warn(
        "--cidr-pool was ignored: this database was created with a different guest-subnet "
        "pool, and hosts keep the subnet they were allocated, so the stored pool stands and "
        "every host enrolled from now on is still allocated out of it",
        {{"stored", stored}, {"passed", cidr_pool}});
  }
  return {};
}

Status Store::Ping(const base::Context& ctx) { return db_->Ping(ctx); }

Status bumpEpoch(Conn& tx) {
  std::string text;
  {
    auto row = tx.QueryRow("SELECT value FROM meta WHERE key = 'epoch'");
    if (!row) return Fail(row.error());
    text = row->Text(0);
  }
  int64_t epoch = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), epoch);
  // from_chars accepts a minus sign and stops at the first foreign character, so "-1" is caught by
  // the range check and "12x" by the end pointer. INT64_MAX is refused because adding one would
  // overflow.
  if (ec != std::errc() || end != text.data() + text.size() || epoch < 0 || text.empty() ||
      epoch == INT64_MAX) {
    return base::Failf("epoch {} is not a non-negative decimal below the largest", base::Quote(text));
  }
  auto n = tx.Exec("UPDATE meta SET value = ?1 WHERE key = 'epoch'", std::to_string(epoch + 1));
  if (!n) return Fail(n.error());
  return {};
}

}  // namespace tarno::server::store
