/*
 * Fills a store for tests through the store's own calls, in a database file under a temporary
 * directory. Ids chain the steps: Tenant's result goes into Host, and Host's result into VM. A
 * store call that fails prints its error and aborts the program, so callers get plain values with
 * nothing to check. Audit filters a tenant's rows by action prefix, and WaitAudit polls it.
 */
#include "internal/server/boot/gate_testutil.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarno::server::boot::testutil {

namespace {

// Moves the value out of the result, so move-only values such as the opened store pass through
// too.
template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "gate_testutil: %s: %s\n", what, r.error().Text().c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace

// dir_ is declared before store_, so the directory exists when the path is formed and outlives the
// store on destruction.
StoreWorld::StoreWorld()
    : store_(Must(store::Store::Open(dir_.File("tarno.db"), "10.77.0.0/16"), "open store")) {}

StoreWorld::~StoreWorld() = default;

std::string StoreWorld::Tenant(const std::string& email) {
  return Must(store_->CreateTenantForIdentity("https://idp.test", email, email), "tenant").ID;
}

std::string StoreWorld::Host(const std::string& tenant) {
  const std::string tok = Must(store_->CreateEnrollmentToken(tenant), "enrollment token");
  store::EnrollFacts f{.Name = "host",
                       .OS = "linux",
                       .Arch = "amd64",
                       .Provisioner = "fake",
                       .Remote = "192.0.2.1:5000",
                       .BridgeCIDR = std::nullopt};
  return Must(store_->RedeemEnrollmentToken(tok, f), "enroll").ID;
}

std::string StoreWorld::VM(const std::string& host, const std::string& name) {
  store::VM vm;
  // One counter serves all names, so equal names still get distinct ids: "web1" twice gives
  // vm-web1-1, then vm-web1-2.
  vm.ID = "vm-" + name + "-" + std::to_string(++made_);
  vm.HostID = host;
  vm.Name = name;
  vm.ImageURL = "https://images.test/noble.img";
  vm.ImageSHA256 = std::string(64, 'a');
  vm.VCPUs = 1;
  vm.MemMB = 512;
  vm.DiskGB = 1;
  vm.PowerState = "running";
  vm.TrustedCAs = std::vector<store::TrustedCA>{};
  if (auto st = store_->CreateVM(vm); !st) {
    std::fprintf(stderr, "gate_testutil: create vm: %s\n", st.error().Text().c_str());
    std::abort();
  }
  return vm.ID;
}

std::vector<store::AuditEntry> StoreWorld::Audit(const std::string& tenant,
                                                 const std::string& prefix) {
  auto rows = Must(store_->ListAudit(tenant, 10000), "list audit");
  std::vector<store::AuditEntry> out;
  for (auto& r : rows) {
    if (r.Action.starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<store::AuditEntry> StoreWorld::WaitAudit(const std::string& tenant,
                                                     const std::string& prefix, size_t n) {
  for (int i = 0; i < 3000; ++i) {
    auto rows = Audit(tenant, prefix);
    if (rows.size() >= n) return rows;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After 3000 sleeps of 10 ms, one last read is returned; it may hold fewer than `n` rows, so
  // callers must check the size.
  return Audit(tenant, prefix);
}

}  // namespace tarno::server::boot::testutil
