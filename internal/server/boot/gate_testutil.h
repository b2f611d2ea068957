// Test helpers for the gate's start-up step: a real store file with tenants, hosts and VMs
// made the way the server makes them, and waits on its audit rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/server/store/records.h"
#include "internal/server/store/store.h"
#include "internal/sshkey/sshkey_testutil.h"

namespace tarno::server::boot::testutil {

class StoreWorld {
 public:
  // Opens a store in a new temporary directory; aborts the test program on failure.
  StoreWorld();
  ~StoreWorld();

  store::Store& st() { return *store_; }
  std::string File(const std::string& name) const { return dir_.File(name); }

  // A tenant signed in with `email`; its id.
  std::string Tenant(const std::string& email);
  // A host of `tenant` enrolled as an agent enrolls; its id.
  std::string Host(const std::string& tenant);
  // A running VM named `name` on `host`; its id.
  std::string VM(const std::string& host, const std::string& name);

  // The tenant's audit rows whose action starts with `prefix`, newest first.
  std::vector<store::AuditEntry> Audit(const std::string& tenant, const std::string& prefix);
  // Waits (30 s at most) until there are at least `n` of them.
  std::vector<store::AuditEntry> WaitAudit(const std::string& tenant, const std::string& prefix,
                                           size_t n);

 private:
  sshkey::testutil::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  int made_ = 0;
};

}  // namespace tarno::server::boot::testutil
