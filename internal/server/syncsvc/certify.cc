// Certification of guests' SSH host keys, when a signer is installed.
#include "internal/pb/pb.h"
#include "internal/server/syncsvc/syncsvc.h"
#include "internal/sshkey/key.h"

namespace tarno::server::syncsvc {

// Turns the host keys in an agent's report into certificates: each non-empty key goes through
// cert_track_ with a callback that checks the VM against the store, signs the key and records the
// result. A failure is logged for that VM alone, and the loop moves on.
void Service::CertifyReportedHostKeys(std::string_view host_id, const pb::Report& report) {
  if (certs_ == nullptr) return;
  for (const pb::VMStatus& vm : report.vms()) {
    if (vm.ssh_host_pubkey().empty()) continue;
    auto st = cert_track_.WriteThrough(vm.vm_id(), vm.ssh_host_pubkey(), [&] {
      return SignAndRecordHostCert(host_id, vm.vm_id(), vm.ssh_host_pubkey());
    });
    if (!st) {
      log_.Warn("sign guest host cert", {{"vm", vm.vm_id()}, {"host", host_id}, {"err", st.error()}});
    }
  }
}

base::Status Service::SignAndRecordHostCert(std::string_view host_id, std::string_view vm_id,
                                            std::string_view key_line) {
  auto vm = st_.GetVM(vm_id);
  if (!vm) return base::Failw(vm.error(), "read vm");
  // The report is only the agent's word: without this check a host could get a certificate in the
  // name of a VM placed elsewhere.
  if (vm->HostID != host_id) return base::Failf("vm {} is not on host {}", vm_id, host_id);
  if (vm->DeletedAt) return base::Failf("vm {} is tombstoned", vm_id);
  auto key = sshkey::ParseAuthorizedKey(key_line);
  if (!key) return base::Failw(key.error(), "parse reported host key");
  auto cert = certs_->SignHostCert(key->key, vm->Tenant + "." + vm->Name);
  if (!cert) return base::Failw(cert.error(), "sign host cert");
  if (auto st = st_.RecordVMHostKey(vm_id, host_id, key_line, *cert); !st) {
    return base::Failw(st.error(), "record host cert");
  }
  // Comes after the record, because BuildSnapshot reads the certificate back from the store.
  hub_.Poke(host_id);
  return {};
}

}  // namespace tarno::server::syncsvc
