/*
 * Adapts the sync service, the keyring and the store to the interfaces the guest SSH dialer
 * expects. VMLookup turns a tenant and a name into the host and VM ids, and OpenTCP takes such ids
 * to open a tunnel through the sync service. Each tunnel is wrapped in a stream that owns it.
 * Credentials are answered by forwarding to the keyring and the store.
 */
#include "internal/server/boot/guest_ssh.h"

#include "internal/server/store/store.h"
#include "internal/server/syncsvc/syncsvc.h"
#include "internal/transport/io.h"

namespace tarno::server::boot {

namespace {

// A sync-service tunnel: its end of data (ErrEOF) reads as 0; half-closes pass through.
class SyncTCPStream final : public vmssh::TCPStream {
 public:
  explicit SyncTCPStream(std::unique_ptr<syncsvc::ConsoleStream> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = s_->Read(buf);
    // Just the end of data becomes a successful 0; any other error goes to the caller unchanged,
    // so a broken tunnel is not taken for a finished one.
    if (!n && n.error().Is(transport::ErrEOF)) return 0;
    return n;
  }
  base::Status Write(std::string_view data) override { return s_->Write(data); }
  base::Status CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<syncsvc::ConsoleStream> s_;
};

class SyncTCPDialer final : public vmssh::TCPDialer {
 public:
  explicit SyncTCPDialer(syncsvc::Service& svc) : svc_(svc) {}
  base::Result<std::unique_ptr<vmssh::TCPStream>> OpenTCP(const base::Context& ctx,
                                                          std::string_view host_id,
                                                          std::string_view vm_id,
                                                          uint32_t port) override {
    auto s = svc_.OpenTCP(ctx, host_id, vm_id, port);
    if (!s) return base::Fail(s.error());
    return std::make_unique<SyncTCPStream>(std::move(*s));
  }

 private:
  syncsvc::Service& svc_;
};

}  // namespace

// Asks the keyring on every call and caches nothing, so a revoked delegation is gone at the next
// call.
std::optional<sshkey::Signer> DelegatedCreds::Delegated(std::string_view tenant) {
  return keyring_->Signer(tenant);
}

base::Result<bool> DelegatedCreds::TenantHasUserCA(std::string_view tenant) {
  return st_.TenantHasUserCA(tenant);
}

// Copies without filtering or sorting: an empty fingerprint stays in place, so entry i belongs to
// the row's CA i.
std::vector<std::string> FrozenCAFingerprints(const store::VM& row) {
  std::vector<std::string> out;
  if (!row.TrustedCAs) return out;
  out.reserve(row.TrustedCAs->size());
  for (const store::TrustedCA& ca : *row.TrustedCAs) out.push_back(ca.Fingerprint);
  return out;
}

vmssh::VMLookup VMLookup(GateStore& st) {
  // The returned function keeps a reference to `st`, while the two gate checks are built once and
  // stored inside it.
  return [&st, resolve = ResolveVM(st), authorize = AuthorizeVM(st)](
             std::string_view tenant, std::string_view name) -> std::optional<vmssh::VM> {
    auto ref = resolve(tenant, name);
    // Authorization runs on the resolved id before the row is read, so a refused tenant gets the
    // same empty answer as an unknown name.
    if (!ref || !authorize(tenant, ref->vm_id)) return std::nullopt;
    auto row = st.GetVM(ref->vm_id);
    if (!row) return std::nullopt;
    vmssh::VM vm;
    vm.HostID = ref->host_id;
    vm.VMID = ref->vm_id;
    // Derived from the certificate text alone: an empty text means not certified.
    vm.HostCertified = !row->SSHHostCert.empty();
    vm.HostCert = row->SSHHostCert;
    vm.TrustedCAFingerprints = FrozenCAFingerprints(*row);
    return vm;
  };
}

std::unique_ptr<vmssh::TCPDialer> GuestTCPDialer(syncsvc::Service& svc) {
  return std::make_unique<SyncTCPDialer>(svc);
}

}  // namespace tarno::server::boot
