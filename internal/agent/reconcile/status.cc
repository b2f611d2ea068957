/*
 * Translates between stored records, wire messages and the texts a report shows, through free
 * functions that keep no state of their own and build each result from their arguments.
 */
#include "internal/agent/reconcile/status.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/permanent/permanent.h"

namespace tarno::agent::reconcile {

addrs addrsOf(const state::Record& rec) { return addrs{rec.IP, rec.NetworkIP}; }

// The views are copied into the message, so they need to stay valid only for this call.
pb::VMStatus newVMStatus(const std::string& vmID, const addrs& a, std::string_view powerState,
                         std::string_view phase, std::string_view lastError) {
  pb::VMStatus s;
  s.set_vm_id(vmID);
  s.set_power_state(std::string(powerState));
  s.set_phase(std::string(phase));
  s.set_ip(a.ip);
  s.set_network_ip(a.networkIP);
  s.set_last_error(std::string(lastError));
  return s;
}

// Nothing is validated here, and volume ids keep their order and duplicates. The wire's
// power_state and tombstoned are not carried over, so a change in those alone leaves the result
// equal.
state::VMSpec specFromWire(const pb::VMSpec& v) {
  state::VMSpec s;
  s.VMID = v.vm_id();
  s.Name = v.name();
  s.ImageURL = v.image_url();
  s.ImageSHA256 = v.image_sha256();
  s.CloudInit = v.cloud_init();
  s.SSHAuthorizedKey = v.ssh_authorized_key();
  s.Network = v.network();
  // None rather than an empty list, as the record file has always written it.
  if (!v.volume_ids().empty()) {
    s.VolumeIDs = std::vector<std::string>(v.volume_ids().begin(), v.volume_ids().end());
  }
  s.VCPUs = v.vcpus();
  s.MemMB = v.mem_mb();
  s.DiskGB = v.disk_gb();
  return s;
}

std::string joinCALines(const google::protobuf::RepeatedPtrField<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    // Trimming a view leaves the message's own string intact; an empty line still yields "\n".
    std::string_view l = line;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    out.append(l);
    out += '\n';
  }
  return out;
}

std::string downloadDetail(int64_t done, int64_t total) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  // Both numbers share one unit: 512 MiB of 2 GiB reads "0.5/2.0 GiB".
  const bool gib = std::max(done, total) >= kGiB;
  const double unit = gib ? double(kGiB) : double(int64_t{1} << 20);
  const char* name = gib ? "GiB" : "MiB";
  // Zero or a negative total counts as unknown.
  if (total > 0) {
    return fmt::format("downloading image {:.1f}/{:.1f} {}", double(done) / unit,
                       double(total) / unit, name);
  }
  return fmt::format("downloading image {:.1f} {}", double(done) / unit, name);
}

bool isPermanent(const base::Error& err) { return permanent::IsPermanent(err); }

}  // namespace tarno::agent::reconcile
