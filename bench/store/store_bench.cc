// Store hot paths on a real database file:
//  - authenticating one personal access token per request (lookup and last-used update),
//  - listing and pruning the audit log with 1,000,000 rows.
//
// Run: build-*/bench/store/tarno_store_bench [--benchmark_filter=...]
// TARNO_BENCH_DIR picks the directory for the database files (default: the system's
// temporary directory); put it on the disk the server would use.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/server/store/db.h"
#include "internal/server/store/store.h"

namespace tarno::server::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kAuditRows = 1'000'000;
constexpr int kTenants = 100;
// 2026-01-01T00:00:00Z; row i is written at kBase + i seconds.
const base::Clock::TimePoint kBase{std::chrono::seconds(1767225600)};

fs::path BenchDir() {
  const char* env = std::getenv("TARNO_BENCH_DIR");
  fs::path root = env && *env ? fs::path(env) : fs::temp_directory_path();
  std::string tmpl = (root / "tarno-store-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Owns a directory for the whole run and removes it at exit.
struct Workdir {
  fs::path path = BenchDir();
  ~Workdir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
Workdir& Dir() {
  static Workdir w;
  return w;
}

base::Logger& QuietLogger() {
  static base::Logger l([](std::string_view) {}, base::Level::Error, base::SystemClock());
  return l;
}

std::unique_ptr<Store> OpenStore(const std::string& path, const base::Clock& clock) {
  Options o;
  o.clock = &clock;
  o.logger = &QuietLogger();
  auto s = Store::Open(path, "10.77.0.0/16", o);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().c_str());
    std::abort();
  }
  return std::move(*s);
}

void Check(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().c_str());
    std::abort();
  }
}

// ---- Personal access tokens ----

struct TokenFixture {
  base::FakeClock clock{kBase};
  std::unique_ptr<Store> store;
  std::vector<std::string> secrets;

  TokenFixture() {
    std::string path = (Dir().path / "tokens.db").string();
    store = OpenStore(path, clock);
    // 100 tenants with 100 tokens each: the lookup goes through the hash index.
    for (int t = 0; t < kTenants; ++t) {
      auto tenant = store->CreateTenantForIdentity("https://issuer", fmt::format("s{}", t),
                                                   fmt::format("user{}@x", t));
      if (!tenant) std::abort();
      for (int k = 0; k < 100; ++k) {
        auto tok = store->CreateAPIToken(tenant->ID, "bench", 0s);
        if (!tok) std::abort();
        secrets.push_back(tok->Secret);
      }
    }
  }
};
TokenFixture& Tokens() {
  static TokenFixture f;
  return f;
}

// Each request in a new second: the last-used time changes and is written.
void BM_AuthenticateToken_NewSecondEachRequest(benchmark::State& state) {
  auto& f = Tokens();
  size_t i = 0;
  for (auto _ : state) {
    f.clock.Advance(1s);
    auto r = f.store->TenantForAPIToken(f.secrets[i++ % f.secrets.size()]);
    if (!r || !*r) state.SkipWithError("token not accepted");
  }
}
BENCHMARK(BM_AuthenticateToken_NewSecondEachRequest)->UseRealTime();

// Requests of one token within the same second: the stored last-used time already holds.
void BM_AuthenticateToken_SameSecond(benchmark::State& state) {
  auto& f = Tokens();
  const std::string& secret = f.secrets[0];
  for (auto _ : state) {
    auto r = f.store->TenantForAPIToken(secret);
    if (!r || !*r) state.SkipWithError("token not accepted");
  }
}
BENCHMARK(BM_AuthenticateToken_SameSecond)->UseRealTime();

// An unknown secret: the lookup alone.
void BM_AuthenticateToken_Unknown(benchmark::State& state) {
  auto& f = Tokens();
  const std::string secret = "tarno_pat_" + std::string(64, '0');
  for (auto _ : state) {
    auto r = f.store->TenantForAPIToken(secret);
    if (!r || *r) state.SkipWithError("unexpected answer");
  }
}
BENCHMARK(BM_AuthenticateToken_Unknown)->UseRealTime();

// ---- Audit log with 1,000,000 rows ----

// A database file with the audit rows, made once and copied for each run that changes it.
// Row i belongs to tenant "t<i % 100>" (10,000 rows each), has detail {"vm_id":"vm<i % 5000>"}
// (so each VM id names 200 rows, all of one tenant) and is written at kBase + i seconds.
// Tenant "rare" holds 100 rows among the oldest 1,000: finding its newest rows means
// reading the table from its newest end almost to the start.
const std::string& AuditTemplate() {
  static const std::string path = [] {
    std::string p = (Dir().path / "audit-template.db").string();
    base::FakeClock clock{kBase};
    { OpenStore(p, clock); }  // the schema
    auto db = Db::Open(p);
    if (!db) std::abort();
    {
      auto tx = (*db)->BeginWrite();
      if (!tx) std::abort();
      for (int64_t i = 0; i < kAuditRows; ++i) {
        std::string tenant = (i < 1000 && i % 10 == 0) ? "rare" : fmt::format("t{}", i % kTenants);
        auto ins = tx->Exec(
            "INSERT INTO audit_log (at, tenant, action, detail) VALUES (?1, ?2, ?3, ?4)",
            base::FormatTime(kBase + std::chrono::seconds(i)), tenant, "vm.power",
            fmt::format(R"({{"vm_id":"vm{}","power":"running"}})", i % 5000));
        if (!ins) std::abort();
      }
      Check(tx->Commit(), "commit");
    }
    auto c = (*db)->Acquire();
    Check(c->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    return p;
  }();
  return path;
}

// One copy shared by the listing benchmarks. With `tenant_index`, the copy also has an
// index on audit_log(tenant, id), which the schema does not have: it measures what such
// an index would buy.
struct AuditReader {
  base::FakeClock clock{kBase + std::chrono::seconds(kAuditRows)};
  std::unique_ptr<Store> store;
  explicit AuditReader(bool tenant_index) {
    std::string p = (Dir().path / (tenant_index ? "audit-indexed.db" : "audit-read.db")).string();
    fs::copy_file(AuditTemplate(), p, fs::copy_options::overwrite_existing);
    if (tenant_index) {
      auto db = Db::Open(p);
      if (!db) std::abort();
      auto c = (*db)->Acquire();
      Check(c->ExecScript("CREATE INDEX audit_log_tenant_id ON audit_log(tenant, id)"), "index");
    }
    store = OpenStore(p, clock);
  }
};
AuditReader& Reader(bool tenant_index = false) {
  static AuditReader plain(false);
  if (!tenant_index) return plain;
  static AuditReader indexed(true);
  return indexed;
}

void BM_ListAudit(benchmark::State& state, const char* tenant) {
  auto& r = Reader();
  const int64_t limit = state.range(0);
  for (auto _ : state) {
    auto rows = r.store->ListAudit(tenant, limit);
    if (!rows) state.SkipWithError(rows.error().c_str());
    benchmark::DoNotOptimize(rows);
  }
}
// A tenant with 10,000 of the rows: the newest ones come first in the scan.
BENCHMARK_CAPTURE(BM_ListAudit, busy_tenant, "t7")->Arg(100)->Arg(1000)->UseRealTime();
// A tenant whose rows are all at the old end: the scan crosses nearly the whole table.
BENCHMARK_CAPTURE(BM_ListAudit, rare_tenant, "rare")->Arg(100)->UseRealTime();

void BM_ListAudit_WithTenantIndex(benchmark::State& state, const char* tenant) {
  auto& r = Reader(true);
  const int64_t limit = state.range(0);
  for (auto _ : state) {
    auto rows = r.store->ListAudit(tenant, limit);
    if (!rows) state.SkipWithError(rows.error().c_str());
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK_CAPTURE(BM_ListAudit_WithTenantIndex, busy_tenant, "t7")
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ListAudit_WithTenantIndex, rare_tenant, "rare")->Arg(100)->UseRealTime();

void BM_ListVMEvents(benchmark::State& state, bool tenant_index) {
  auto& r = Reader(tenant_index);
  for (auto _ : state) {
    auto rows = r.store->ListVMEvents("t7", "vm7", state.range(0));
    if (!rows) state.SkipWithError(rows.error().c_str());
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK_CAPTURE(BM_ListVMEvents, schema, false)->Arg(100)->UseRealTime();
BENCHMARK_CAPTURE(BM_ListVMEvents, with_tenant_index, true)->Arg(100)->UseRealTime();

// Pruning a fresh copy each time; the copy is not timed.
void BM_PruneAudit(benchmark::State& state) {
  const int64_t doomed = state.range(0);
  const std::string p = (Dir().path / "audit-prune.db").string();
  int64_t deleted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(p + suffix);
    fs::copy_file(AuditTemplate(), p, fs::copy_options::overwrite_existing);
    // now - 90 days falls just after the last doomed row.
    base::FakeClock clock{kBase + std::chrono::seconds(doomed) + 90 * 24h};
    auto store = OpenStore(p, clock);
    state.ResumeTiming();

    auto n = store->PruneAudit(90 * 24h);
    if (!n || *n != doomed) state.SkipWithError("unexpected prune count");
    deleted = *n;

    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["rows_deleted"] = static_cast<double>(deleted);
}
BENCHMARK(BM_PruneAudit)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_AppendAudit(benchmark::State& state) {
  auto& r = Reader();
  for (auto _ : state) {
    Check(r.store->AppendAudit("t7", "vm.power", R"({"vm_id":"vm7"})"), "append");
  }
}
BENCHMARK(BM_AppendAudit)->UseRealTime();

}  // namespace
}  // namespace tarno::server::store

BENCHMARK_MAIN();
