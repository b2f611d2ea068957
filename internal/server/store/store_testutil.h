// Test helpers of the store: a temporary directory, a log capture, a store on a fake
// clock, and a structural dump of a database's schema.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/log_testutil.h"
#include "internal/server/store/db.h"
#include "internal/server/store/store.h"

namespace tarno::server::store::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarno-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

using base::testutil::LogCapture;

inline constexpr std::string_view kPool = "10.77.0.0/16";

// `r` failed with an error that Is() `target`, however wrapped.
template <typename T>
::testing::AssertionResult FailsWith(const base::Result<T>& r, const base::Error& target) {
  if (r) return ::testing::AssertionFailure() << "succeeded";
  if (!r.error().Is(target))
    return ::testing::AssertionFailure() << "failed with " << r.error().Text();
  return ::testing::AssertionSuccess();
}
// As FailsWith, and unwrapped: the error's text is the target's own.
template <typename T>
::testing::AssertionResult FailsBare(const base::Result<T>& r, const base::Error& target) {
  auto res = FailsWith(r, target);
  if (!res) return res;
  if (r.error().Text() != target.Text()) {
    return ::testing::AssertionFailure() << "wrapped: " << r.error().Text();
  }
  return ::testing::AssertionSuccess();
}

// A store in its own directory with a fake clock and a captured log.
struct StoreFixture : ::testing::Test {
  TempDir dir;
  base::FakeClock clock;
  LogCapture log{clock};
  std::unique_ptr<Store> store;

  std::string DbPath() const { return dir.File("tarno.db"); }

  Options Opts() {
    Options o;
    o.clock = &clock;
    o.logger = &log.logger();
    return o;
  }

  void SetUp() override {
    auto s = Store::Open(DbPath(), kPool, Opts());
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
  }

  // A second connection on the same file, for looking at rows directly.
  std::unique_ptr<Db> Raw() {
    auto db = Db::Open(DbPath());
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : nullptr;
  }

  // One text value from a query on a second connection.
  std::string QueryText(const std::string& sql) {
    auto db = Raw();
    auto c = db->Acquire();
    auto row = c->QueryRow(sql);
    EXPECT_TRUE(row) << sql << ": " << row.error().Text();
    return row ? row->Text(0) : "";
  }
  int64_t QueryInt(const std::string& sql) {
    auto db = Raw();
    auto c = db->Acquire();
    auto row = c->QueryRow(sql);
    EXPECT_TRUE(row) << sql << ": " << row.error().Text();
    return row ? row->Int(0) : -1;
  }
  void Exec(const std::string& sql) {
    auto db = Raw();
    auto c = db->Acquire();
    auto st = c->ExecScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().Text();
  }

  // The epoch as stored.
  int64_t Epoch() {
    return QueryInt("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'epoch'");
  }

  // Enrolls a host of `tenant` the way an agent does; its id. `bridge` as EnrollFacts has it.
  std::string MakeHost(const std::string& tenant,
                       std::optional<std::string> bridge = std::string("10.9.0.0/24")) {
    auto tok = store->CreateEnrollmentToken(tenant);
    EXPECT_TRUE(tok) << tok.error().Text();
    if (!tok) return "";
    EnrollFacts f{.Name = "host",
                  .OS = "linux",
                  .Arch = "amd64",
                  .Provisioner = "fake",
                  .Remote = "192.0.2.1:5000",
                  .BridgeCIDR = std::move(bridge)};
    auto h = store->RedeemEnrollmentToken(*tok, f);
    EXPECT_TRUE(h) << h.error().Text();
    return h ? h->ID : "";
  }

  // A VM record as the API would hand it to CreateVM.
  static VM NewVM(const std::string& host, const std::string& name,
                  std::vector<std::string> claims = {}) {
    VM vm;
    vm.HostID = host;
    vm.Name = name;
    vm.ImageURL = "https://images.test/noble.img";
    vm.ImageSHA256 = std::string(64, 'a');
    vm.VCPUs = 2;
    vm.MemMB = 2048;
    vm.DiskGB = 20;
    vm.PowerState = "running";
    vm.TrustedCAs = std::vector<TrustedCA>{};
    vm.VolumeClaimIDs = std::move(claims);
    return vm;
  }

  // Creates a VM; its id.
  std::string MakeVM(const std::string& host, const std::string& name,
                     std::vector<std::string> claims = {}) {
    VM vm = NewVM(host, name, std::move(claims));
    vm.ID = fmt::format("vm-{}-{}", name, ++made_);
    auto st = store->CreateVM(vm);
    EXPECT_TRUE(st) << st.error().Text();
    return vm.ID;
  }

  // Creates a claim with its volume on the host; the claim.
  VolumeClaim MakeClaim(const std::string& tenant, const std::string& name, const std::string& host,
                        int64_t size_gb = 10) {
    auto c = store->CreateVolumeClaimOnHost(tenant, name, size_gb, host);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : VolumeClaim{};
  }

  int made_ = 0;

  // Makes a tenant the way sign-in does and returns its id.
  std::string MakeTenant(std::string_view email) {
    auto t =
        store->CreateTenantForIdentity("https://issuer.test", std::string(email) + "-sub", email);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? t->ID : "";
  }
};

// Every table's columns (name, type, not null, default, key position), indexes (unique,
// partial condition, columns) and foreign keys, in a stable order. Two databases with the
// same dump have the same shape, however each got there.
std::string SchemaDump(Db& db);

// Every row of every table, in a stable order.
std::string DataDump(Db& db);

}  // namespace tarno::server::store::testutil
