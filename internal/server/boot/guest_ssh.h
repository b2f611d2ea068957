// Start-up's part for commands in guests: what the guest SSH dialer asks of the server —
// the tenant's delegated credential, the VM as the store knows it, and tunnels through the
// sync service. The look-ups reuse the gate's store functions, so the gate and the dialer
// agree on which VMs a tenant may reach.
//
// Thread-safety: everything returned here is called from many request threads at once and
// relies on the store's and the keyring's own serialisation. The store, keyring and sync
// service must outlive what is made from them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/server/boot/gate_store.h"
#include "internal/server/delegation/keyring.h"
#include "internal/server/store/records.h"
#include "internal/server/vmssh/vmssh.h"

namespace tarno::server::store {
class Store;
}
namespace tarno::server::syncsvc {
class Service;
}

namespace tarno::server::boot {

// The delegation keyring's signer and the store's user-CA count, as the dialer's
// Credentials.
class DelegatedCreds final : public vmssh::Credentials {
 public:
  DelegatedCreds(std::shared_ptr<delegation::Keyring> keyring, store::Store& st)
      : keyring_(std::move(keyring)), st_(st) {}
  std::optional<sshkey::Signer> Delegated(std::string_view tenant) override;
  base::Result<bool> TenantHasUserCA(std::string_view tenant) override;

 private:
  std::shared_ptr<delegation::Keyring> keyring_;
  store::Store& st_;
};

// The fingerprints of the user CAs frozen onto the VM row, in stored order; none when the
// row records none.
std::vector<std::string> FrozenCAFingerprints(const store::VM& row);

// The tenant's VM by name: resolved, authorized and read again like the gate does; any miss
// (a store failure included) is not found. The VM carries its recorded host certificate.
vmssh::VMLookup VMLookup(GateStore& st);

// Tunnels to guests' ports through the sync service's live agent sessions.
std::unique_ptr<vmssh::TCPDialer> GuestTCPDialer(syncsvc::Service& svc);

}  // namespace tarno::server::boot
