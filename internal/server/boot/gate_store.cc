/*
 * Connects the gate to the server's store: a forwarding adapter, and four function builders that
 * turn store results into the plain answers the gate takes. Each built function keeps references,
 * not copies, so a change in the store shows at the next call.
 */
#include "internal/server/boot/gate_store.h"

#include "internal/server/store/store.h"
#include "internal/sshkey/sshkey.h"

namespace tarno::server::boot {

namespace {

class StoreGateStore : public GateStore {
 public:
  explicit StoreGateStore(store::Store& st) : st_(st) {}
  base::Result<std::optional<std::string>> TenantForUserCA(std::string_view line) override {
    return st_.TenantForUserCA(line);
  }
  base::Result<bool> IsSSHCertRevoked(std::string_view tenant, uint64_t serial) override {
    return st_.IsSSHCertRevoked(tenant, serial);
  }
  base::Result<store::VM> VMByTenantName(std::string_view tenant,
                                         std::string_view name) override {
    return st_.VMByTenantName(tenant, name);
  }
  base::Result<store::VM> GetVM(std::string_view id) override { return st_.GetVM(id); }
  base::Status AppendAudit(std::string_view tenant, std::string_view action,
                           std::string_view detail) override {
    return st_.AppendAudit(tenant, action, detail);
  }

 private:
  store::Store& st_;
};

}  // namespace

std::unique_ptr<GateStore> StoreForGate(store::Store& st) {
  return std::make_unique<StoreGateStore>(st);
}

sshgate::UserCALookup UserCALookup(GateStore& st, base::Logger& log) {
  return [&st, &log](const sshkey::PublicKey& ca) -> std::optional<std::string> {
    // CAs are registered under their canonical authorized_keys text.
    auto tenant = st.TenantForUserCA(sshkey::AuthorizedKeyLine(ca));
    // Two levels of "no": a failed query is logged here, while a query that finds no tenant
    // returns its empty optional below without a log line.
    if (!tenant) {
      log.Error("tenant user-ca lookup failed; rejecting", {{"err", tenant.error()}});
      return std::nullopt;
    }
    return *tenant;
  };
}

sshgate::Revoker RevokedCert(GateStore& st, base::Logger& log) {
  return [&st, &log](std::string_view tenant, uint64_t serial) {
    auto revoked = st.IsSSHCertRevoked(tenant, serial);
    if (!revoked) {
      log.Error("ssh cert revocation lookup failed; rejecting connection",
                {{"err", revoked.error()}});
      // True means refuse, so a certificate whose state cannot be read is treated like a revoked
      // one.
      return true;
    }
    return *revoked;
  };
}

sshgate::Resolver ResolveVM(GateStore& st) {
  return [&st](std::string_view tenant, std::string_view name) -> std::optional<sshgate::VMRef> {
    auto vm = st.VMByTenantName(tenant, name);
    // Takes no logger: a missing name and a failed query give the same silent empty answer.
    if (!vm) return std::nullopt;
    return sshgate::VMRef{vm->HostID, vm->ID};
  };
}

sshgate::Authorizer AuthorizeVM(GateStore& st) {
  return [&st](std::string_view tenant, std::string_view vm_id) {
    auto vm = st.GetVM(vm_id);
    // GetVM also returns tombstoned rows, so DeletedAt is checked here. The order matters: `vm`
    // may be dereferenced only once it is known to hold a value. A VM of tenant A asked for by
    // tenant B is found and live, yet gives false.
    return vm && !vm->DeletedAt.has_value() && vm->Tenant == tenant;
  };
}

}  // namespace tarno::server::boot
