// Start-up's part for the SSH jump gate's look-ups: what the gate asks of the store, and
// the functions that answer it. Every look-up fails closed: a store failure is logged and
// answers "not found", "revoked" or "not authorized", never an open door.
//
// Thread-safety: the returned functions are called from many gate threads at once; they
// rely on the store's own serialisation. `st` and `log` must outlive them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/server/sshgate/sshgate.h"
#include "internal/server/store/records.h"

namespace tarno::server::store {
class Store;
}

namespace tarno::server::boot {

// The store calls the gate's functions and its audit writer make.
class GateStore {
 public:
  virtual ~GateStore() = default;
  // The tenant that registered exactly this authorized_keys line; nullopt when none.
  virtual base::Result<std::optional<std::string>> TenantForUserCA(std::string_view line) = 0;
  virtual base::Result<bool> IsSSHCertRevoked(std::string_view tenant, uint64_t serial) = 0;
  // The live VM of that tenant and name (store::ErrNotFound when none).
  virtual base::Result<store::VM> VMByTenantName(std::string_view tenant,
                                                 std::string_view name) = 0;
  // Tombstoned or not (store::ErrNotFound when none).
  virtual base::Result<store::VM> GetVM(std::string_view id) = 0;
  virtual base::Status AppendAudit(std::string_view tenant, std::string_view action,
                                   std::string_view detail) = 0;
};

// The server's store as the gate's. `st` must outlive the result.
std::unique_ptr<GateStore> StoreForGate(store::Store& st);

// The tenant of a user CA, by its authorized_keys line. A store failure logs ERROR "tenant
// user-ca lookup failed; rejecting" and answers none.
sshgate::UserCALookup UserCALookup(GateStore& st, base::Logger& log);
// Whether the tenant revoked the serial. A store failure logs ERROR "ssh cert revocation
// lookup failed; rejecting connection" and answers revoked.
sshgate::Revoker RevokedCert(GateStore& st, base::Logger& log);
// The tenant's live VM of that name as (host, VM); any failure, not-found included, none.
sshgate::Resolver ResolveVM(GateStore& st);
// True only when the VM is found, not tombstoned and the tenant's.
sshgate::Authorizer AuthorizeVM(GateStore& st);

}  // namespace tarno::server::boot
