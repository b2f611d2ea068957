// An upper bound on the encoded size of a host's desired state, from one aggregate query:
// what admission compares with the link's frame limit before it adds a VM.
#include "internal/server/store/internal.h"
#include "internal/server/store/store.h"

namespace tarno::server::store {

namespace {

// The bytes of one VM entry beyond its texts: every field's tag and length (at most 5
// bytes each for the texts, 11 for each integer), the entry's own tag and length.
constexpr int64_t kPerVM = 256;
// One volume id (32 hex) of a VM entry with its tag and length.
constexpr int64_t kPerAttachment = 64;
// One exposure: two ids, two ports and the protocol, with tags and lengths.
constexpr int64_t kPerExposure = 160;
// One volume: its id, size and tombstone flag.
constexpr int64_t kPerVolume = 96;
// One user-CA line's tag and length, for a VM whose CA set was never frozen (the tenant's
// current CAs are sent instead). A frozen set is counted by its stored JSON, which spends
// more than this on every entry already.
constexpr int64_t kPerCALine = 16;

}  // namespace

int64_t SpecBytesBound(const VM& vm) {
  int64_t n = kPerVM + kPerAttachment * static_cast<int64_t>(vm.VolumeClaimIDs.size());
  for (const std::string* s : {&vm.ID, &vm.Name, &vm.ImageURL, &vm.ImageSHA256, &vm.CloudInit,
                               &vm.PowerState, &vm.SSHAuthorizedKey, &vm.SSHHostCert,
                               &vm.Network}) {
    n += static_cast<int64_t>(s->size());
  }
  // A fresh id is 32 hex characters; the row may not have it yet.
  if (vm.ID.empty()) n += 32;
  if (vm.TrustedCAs) n += static_cast<int64_t>(encodeTrustedCAs(*vm.TrustedCAs).size());
  return n;
}

base::Result<int64_t> Store::DesiredStateBytesBound(std::string_view host_id) {
  auto c = db_->Acquire();
  if (!c) return base::Fail(c.error());
  // length() of a BLOB counts bytes; of TEXT it would count characters.
  auto row = c->QueryRow(
      "SELECT "
      "(SELECT COALESCE(SUM("
      "   length(CAST(id AS BLOB)) + length(CAST(name AS BLOB)) + "
      "   length(CAST(image_url AS BLOB)) + length(CAST(image_sha256 AS BLOB)) + "
      "   length(CAST(cloud_init AS BLOB)) + length(CAST(power_state AS BLOB)) + "
      "   length(CAST(ssh_authorized_key AS BLOB)) + length(CAST(ssh_host_cert AS BLOB)) + "
      "   length(CAST(network AS BLOB)) + "
      "   CASE WHEN trusted_cas IS NULL THEN "
      "     (SELECT COALESCE(SUM(length(CAST(c.ca_pubkey AS BLOB)) + ?2), 0) "
      "      FROM tenant_user_cas c WHERE c.tenant = vms.tenant) "
      "   ELSE length(CAST(trusted_cas AS BLOB)) END + ?3), 0) "
      " FROM vms WHERE host_id = ?1), "
      "(SELECT COUNT(*) FROM volume_attachments a JOIN vms v ON v.id = a.vm_id "
      " WHERE v.host_id = ?1), "
      "(SELECT COUNT(*) FROM exposures WHERE host_id = ?1), "
      "(SELECT COUNT(*) FROM volumes WHERE host_id = ?1)",
      host_id, kPerCALine, kPerVM);
  if (!row) return base::Failw(row.error(), "desired state size");
  return kDesiredStateBaseBytes + row->Int(0) + kPerAttachment * row->Int(1) +
         kPerExposure * row->Int(2) + kPerVolume * row->Int(3);
}

}  // namespace tarno::server::store
