// What the connected agents last told the server, per host, held in memory only.
//
// The sync service writes it: RecordConnect, SetAgentVersion and SetHostNetworks for every
// accepted Hello, UpdateReport for every report. The API and the sync service read it with
// Get, which also derives liveness from the age of the last report: a host is online while
// that report is younger than OnlineWindow and stale once it is StaleWindow old. Entries
// are never removed; a restart starts empty.
//
// Thread-safety: every method is safe for concurrent use (writers exclusive, readers
// shared). Get hands out copies, so callers may change what they receive. The Registry
// does not own its clock, which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/duration.h"
#include "internal/base/timefmt.h"

namespace tarno::server::registry {

// A host is online while its last report is younger than this.
inline constexpr std::chrono::seconds OnlineWindow{30};
// A host is stale once its last report is at least this old.
inline constexpr std::chrono::seconds StaleWindow{15};

struct VMStatus {
  std::string VMID;
  std::string PowerState;
  std::string Phase;
  std::string IP;
  std::string LastError;
  std::string StatusDetail;

  bool operator==(const VMStatus&) const = default;
};

struct QuarantinedVM {
  std::string VMID;
  std::string Name;
  std::string VMSpecJSON;  // bytes as the agent sent them
  int64_t DestroyAtUnix = 0;

  bool operator==(const QuarantinedVM&) const = default;
};

struct ExposureSessions {
  int64_t Active = 0;
  int64_t Refused = 0;
  int64_t Dropped = 0;

  bool operator==(const ExposureSessions&) const = default;
};

struct ExposureStatus {
  std::string ID;
  std::string State;
  std::string Reason;
  std::optional<ExposureSessions> Sessions;  // absent when the agent sent no counters

  bool operator==(const ExposureStatus&) const = default;
};

struct VolumeStatus {
  std::string VolumeID;
  bool Present = false;
  int64_t SizeGB = 0;

  bool operator==(const VolumeStatus&) const = default;
};

// What the agent offers.
struct Capacity {
  int64_t VCPUs = 0;
  int64_t MemMB = 0;
  int64_t DiskGB = 0;

  bool operator==(const Capacity&) const = default;
};

struct Metrics {
  int64_t UptimeS = 0;
  int64_t MemUsedMB = 0;
  int64_t MemAvailableMB = 0;
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  int64_t DiskUsedGB = 0;
  int64_t DiskFreeGB = 0;

  bool operator==(const Metrics&) const = default;
};

// A host's latest report, converted from the wire report by the sync service.
struct Report {
  std::vector<VMStatus> VMs;
  std::vector<QuarantinedVM> Quarantined;
  std::vector<ExposureStatus> Exposures;
  std::vector<VolumeStatus> Volumes;
  registry::Capacity Capacity;
  registry::Metrics Metrics;
  bool FenceViolation = false;
  uint64_t LastSeenEpoch = 0;

  bool operator==(const Report&) const = default;
};

// What Get returns: the latest report's fields, then what the registry keeps beside them.
struct HostState : Report {
  base::TimePoint LastSeen{};  // when the last report was recorded; zero before the first one
  int64_t Sessions = 0;  // agent sessions opened since the server started
  std::string AgentVersion;               // from the last Hello; empty when it sent none
  std::vector<std::string> HostNetworks;  // as the last Hello listed them

  // Derived by Get from LastSeen; all zero while LastSeen is zero.
  bool Online = false;       // last report younger than OnlineWindow
  bool Stale = false;        // last report at least StaleWindow old
  base::Duration SinceLastSeen{};  // time since LastSeen

  bool operator==(const HostState&) const = default;
};

class Registry {
 public:
  // `clock` is read at every report and every Get.
  explicit Registry(const base::Clock& clock = base::SystemClock());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Every writer creates the host's entry, all fields zero, when it is missing.

  // Makes `report` the host's latest, stamped with the clock's current time; Sessions,
  // AgentVersion and HostNetworks carry over from the previous entry.
  void UpdateReport(std::string_view host_id, Report report);
  // Counts one more session for the host; nothing else changes (LastSeen included).
  void RecordConnect(std::string_view host_id);
  void SetAgentVersion(std::string_view host_id, std::string version);
  void SetHostNetworks(std::string_view host_id, std::vector<std::string> networks);

  // A copy of the host's state with Online, Stale and SinceLastSeen filled in, or nullopt
  // for a host the registry has never heard of.
  std::optional<HostState> Get(std::string_view host_id) const;

 private:
  using Entry = std::shared_ptr<const HostState>;
  // Replaces the host's entry with `change` applied to a copy of it (or to a zero state).
  void Modify(std::string_view host_id, const std::function<void(HostState&)>& change);

  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  // Stored states are never changed in place: every write installs a new one, so a reader
  // may copy the one it found after letting go of the lock.
  std::map<std::string, Entry, std::less<>> hosts_;
};

}  // namespace tarno::server::registry
