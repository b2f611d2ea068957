// Certification of guests' SSH host keys, when a signer is installed.
#include <cctype>

#include "internal/base/encoding.h"
#include "internal/pb/pb.h"
#include "internal/server/syncsvc/syncsvc.h"

namespace tarno::server::syncsvc {

namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

base::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line) {
  auto f = Fields(line);
  if (f.size() < 2) return base::Fail("not an authorized-keys line: want \"type base64\"");
  auto blob = base::Base64Decode(f[1], base::Base64Variant::kStandard);
  if (!blob) return base::Failw(blob.error(), "key data");
  // The key's wire form starts with its type as a length-prefixed string.
  if (blob->size() < 4) return base::Fail("key data too short");
  const auto* p = reinterpret_cast<const unsigned char*>(blob->data());
  const size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  if (n > blob->size() - 4 || std::string_view(*blob).substr(4, n) != f[0]) {
    return base::Failf("key data does not hold a {} key", f[0]);
  }
  AuthorizedKey key{std::string(f[0]), std::move(*blob), ""};
  if (f.size() > 2) {
    // The comment is the rest of the line after the key data.
    const size_t at = static_cast<size_t>(f[2].data() - line.data());
    std::string_view rest = line.substr(at);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) {
      rest.remove_suffix(1);
    }
    key.comment = std::string(rest);
  }
  return key;
}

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
  if (vm->HostID != host_id) return base::Failf("vm {} is not on host {}", vm_id, host_id);
  if (vm->DeletedAt) return base::Failf("vm {} is tombstoned", vm_id);
  auto key = ParseAuthorizedKey(key_line);
  if (!key) return base::Failw(key.error(), "parse reported host key");
  auto cert = certs_->SignHostCert(*key, vm->Tenant + "." + vm->Name);
  if (!cert) return base::Failw(cert.error(), "sign host cert");
  if (auto st = st_.RecordVMHostKey(vm_id, host_id, key_line, *cert); !st) {
    return base::Failw(st.error(), "record host cert");
  }
  hub_.Poke(host_id);
  return {};
}

}  // namespace tarno::server::syncsvc
