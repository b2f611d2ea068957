// The capacity this host offers the fleet.
#include "internal/agent/hostinfo/hostinfo.h"
#include "internal/agent/syncclient/syncclient.h"

namespace tarno::agent::syncclient {
namespace {

// A cap of zero or less means no limit, and a cap never raises a reading: for actual 8, cap 4
// gives 4, while caps 16 and 0 both give 8.
int64_t ClampDim(int64_t actual, int64_t cap) { return cap > 0 && cap < actual ? cap : actual; }

}  // namespace

pb::Capacity ClampCapacity(const pb::Capacity* reading, int64_t max_vcpus, int64_t max_mem_mb,
                           int64_t max_disk_gb) {
  pb::Capacity in = reading != nullptr ? *reading : pb::Capacity();
  pb::Capacity out;
  out.set_vcpus(ClampDim(in.vcpus(), max_vcpus));
  out.set_mem_mb(ClampDim(in.mem_mb(), max_mem_mb));
  out.set_disk_gb(ClampDim(in.disk_gb(), max_disk_gb));
  return out;
}

pb::Capacity Client::AdvertisedCapacity(const std::string& state_dir) {
  pb::Capacity reading;
  {
    // Held through the reading too, so callers arriving together wait and share one complete
    // result instead of each measuring the host.
    std::lock_guard l(raw_cap_mu_);
    if (raw_cap_) {
      reading = *raw_cap_;
    } else {
      reading = ComputeCapacity ? ComputeCapacity(state_dir) : hostinfo::Capacity(state_dir);
      // An incomplete reading is used once and read again next time.
      if (reading.mem_mb() > 0 && reading.disk_gb() > 0) raw_cap_ = reading;
    }
  }
  // The limits apply after the cache, which keeps the unclamped reading.
  return ClampCapacity(&reading, MaxVCPUs, MaxMemMB, MaxDiskGB);
}

}  // namespace tarno::agent::syncclient
