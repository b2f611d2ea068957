// The fleet's read paths on a real database file:
//  - Snapshot, the whole fleet as the live state reads it every second (200 hosts,
//    10,000 VMs); target 50 ms. Alone, and with the freeing of its result.
//  - SpecForHost, one host's desired VMs as every snapshot push reads them, for a host
//    with 500 VMs among the 10,000; target 5 ms.
//
// The fleet: 20 tenants, each with one user CA frozen onto its VMs; 1 KiB of user-data per
// VM; every fifth VM with two attached volumes; one VM in ten tombstoned. Host 0 holds
// 500 VMs, the other 199 share the remaining 9,500.
//
// Run: build-*/bench/store/tarno_store_fleet_bench [--benchmark_filter=...]
// TARNO_BENCH_DIR picks the directory for the database file (default: the system's
// temporary directory).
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
#include "internal/server/store/db.h"
#include "internal/server/store/store.h"

namespace tarno::server::store {
namespace {

namespace fs = std::filesystem;

constexpr int kHosts = 200;
constexpr int kVMs = 10'000;
constexpr int kBigHostVMs = 500;
constexpr int kTenants = 20;

fs::path BenchDir() {
  const char* env = std::getenv("TARNO_BENCH_DIR");
  fs::path root = env && *env ? fs::path(env) : fs::temp_directory_path();
  std::string tmpl = (root / "tarno-fleet-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void Check(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().c_str());
    std::abort();
  }
}

template <typename T>
void Check(const base::Result<T>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
    std::abort();
  }
}

std::string HostID(int h) { return fmt::format("{:032x}", 0x1000 + h); }

int HostOf(int v) {
  if (v < kBigHostVMs) return 0;
  return 1 + (v - kBigHostVMs) % (kHosts - 1);
}

struct Fleet {
  fs::path dir = BenchDir();
  base::FakeClock clock;
  base::Logger quiet{[](std::string_view) {}, base::Level::Error, base::SystemClock()};
  std::unique_ptr<Store> store;

  Fleet() {
    const std::string path = (dir / "fleet.db").string();
    Options o;
    o.clock = &clock;
    o.logger = &quiet;
    {
      auto s = Store::Open(path, "10.77.0.0/16", o);
      Check(s, "open");
      store = std::move(*s);
    }
    Populate(path);
  }
  ~Fleet() {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Rows written directly in one transaction: the reads, not the writes, are measured.
  void Populate(const std::string& path) {
    auto db = Db::Open(path);
    Check(db, "open raw");
    auto tx = (*db)->BeginWrite();
    Check(tx, "begin");
    const std::string at = "2026-01-01T00:00:00Z";
    const std::string user_data = "#cloud-config\n" + std::string(1010, 'x') + "\n";
    std::vector<std::string> cas;
    for (int t = 0; t < kTenants; ++t) {
      Check(tx->Exec("INSERT INTO tenants (id, name, created_at) VALUES (?1, ?1, ?2)",
                     fmt::format("tenant{}", t), at),
            "tenant");
      cas.push_back(fmt::format(
          R"([{{"label":"ops","fingerprint":"SHA256:{:043}",)"
          R"("authorized_key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA{:044}"}}])",
          t, t));
    }
    for (int h = 0; h < kHosts; ++h) {
      Check(
          tx->Exec("INSERT INTO hosts (id, name, os, arch, provisioner, bridge_cidr, "
                   "enrolled_at, tenant, kernel, cpu_model) VALUES (?1, ?2, 'linux', 'amd64', "
                   "'cloud-hypervisor', ?3, ?4, ?5, '6.1.0-18-amd64', 'AMD EPYC 7B13')",
                   HostID(h), fmt::format("host-{}", h), fmt::format("10.77.{}.0/24", h % 255 + 1),
                   at, fmt::format("tenant{}", h % kTenants)),
          "host");
    }
    for (int v = 0; v < kVMs; ++v) {
      const int h = HostOf(v);
      const std::string id = fmt::format("{:032x}", 0x100000 + v);
      std::optional<std::string> deleted;
      if (v % 10 == 9) deleted = at;
      Check(tx->Exec(
                "INSERT INTO vms (id, host_id, name, tenant, image_url, image_sha256, cloud_init, "
                "ssh_authorized_key, ssh_host_pubkey, ssh_host_cert, trusted_cas, vcpus, mem_mb, "
                "disk_gb, power_state, status, assigned_ip, created_at, deleted_at) VALUES (?1, "
                "?2, ?3, ?4, 'https://cloud-images.example/noble-server-cloudimg-amd64.img', "
                "?5, ?6, 'ssh-ed25519 AAAAuserkey user@laptop', 'ssh-ed25519 AAAAhostkey', "
                "'ssh-ed25519-cert-v01@openssh.com AAAAcert', ?7, 2, 2048, 20, 'running', "
                "'ready', ?8, ?9, ?10)",
                id, HostID(h), fmt::format("vm-{}", v), fmt::format("tenant{}", h % kTenants),
                std::string(64, 'a'), user_data, cas[h % kTenants],
                fmt::format("10.77.{}.{}", h % 255 + 1, v % 250 + 2), at, deleted),
            "vm");
      if (v % 5 != 0) continue;
      for (int k = 0; k < 2; ++k) {
        const std::string claim = fmt::format("{:032x}", 0x200000 + v * 2 + k);
        const std::string volume = fmt::format("{:032x}", 0x300000 + v * 2 + k);
        Check(tx->Exec("INSERT INTO volume_claims (id, tenant, name, size_gb, bound_volume_id, "
                       "created_at) VALUES (?1, ?2, ?3, 10, ?4, ?5)",
                       claim, fmt::format("tenant{}", h % kTenants),
                       fmt::format("data-{}-{}", v, k), volume, at),
              "claim");
        Check(tx->Exec("INSERT INTO volumes (id, host_id, claim_id, size_gb, created_at) "
                       "VALUES (?1, ?2, ?3, 10, ?4)",
                       volume, HostID(h), claim, at),
              "volume");
        Check(
            tx->Exec("INSERT INTO volume_attachments (claim_id, vm_id) VALUES (?1, ?2)", claim, id),
            "attach");
      }
    }
    Check(tx->Commit(), "commit");
  }
};

Fleet& TheFleet() {
  static Fleet f;
  return f;
}

// The call alone: each result is freed outside the timing.
void BM_Snapshot(benchmark::State& state) {
  auto& f = TheFleet();
  for (auto _ : state) {
    auto s = f.store->Snapshot();
    if (!s || s->VMs.size() != kVMs || s->Hosts.size() != kHosts) {
      state.SkipWithError("unexpected snapshot");
      break;
    }
    state.PauseTiming();
    s = FleetSnapshot{};
    state.ResumeTiming();
  }
  state.counters["vms"] = kVMs;
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// As a caller that replaces its previous snapshot each second pays it: the call and the
// freeing of the result.
void BM_SnapshotAndFree(benchmark::State& state) {
  auto& f = TheFleet();
  for (auto _ : state) {
    auto s = f.store->Snapshot();
    if (!s || s->VMs.size() != kVMs) {
      state.SkipWithError("unexpected snapshot");
      break;
    }
  }
}
BENCHMARK(BM_SnapshotAndFree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpecForHost(benchmark::State& state, int host, size_t want) {
  auto& f = TheFleet();
  const std::string id = HostID(host);
  for (auto _ : state) {
    auto s = f.store->SpecForHost(id);
    if (!s || s->VMs.size() != want) {
      state.SkipWithError("unexpected spec");
      break;
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK_CAPTURE(BM_SpecForHost, host_with_500_vms, 0, kBigHostVMs)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SpecForHost, host_with_48_vms, 1, (kVMs - kBigHostVMs) / (kHosts - 1) + 1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// For comparison: one volume-list query per VM, the shape the fleet read would have if
// each VM's volumes were read by themselves (10,000 extra queries per snapshot, on top of
// the one join the store runs).
void BM_PerVMVolumeQueries(benchmark::State& state) {
  auto& f = TheFleet();
  auto db = Db::Open((f.dir / "fleet.db").string());
  Check(db, "open raw");
  for (auto _ : state) {
    auto c = (*db)->Acquire();
    size_t n = 0;
    for (int v = 0; v < kVMs; ++v) {
      auto st = c->Query(
          "SELECT c.bound_volume_id FROM volume_attachments a JOIN volume_claims c "
          "ON c.id = a.claim_id WHERE a.vm_id = ?1 AND c.bound_volume_id IS NOT NULL "
          "ORDER BY a.rowid",
          fmt::format("{:032x}", 0x100000 + v));
      for (;;) {
        auto row = st->Step();
        if (!row || !*row) break;
        ++n;
      }
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PerVMVolumeQueries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarno::server::store

BENCHMARK_MAIN();
