// The reconcile engine: turns each snapshot of desired state into VMs and volumes on this
// host, and into one report of what the host holds.
//
// Step is the one entry point. It is quick and never waits for a VM: it checks the epoch
// fence and the agent-version floor, settles the volumes in place, hands every VM to its own
// worker (one thread per VM id) and builds the report from the workers' latest results. The
// slow per-VM work runs in the workers and shows in later reports:
//   - create (create.cc): host key and certificate wait, capacity admission, preflight, a
//     create slot, the base image, the root disk, the seed disk and, desired running, boot;
//   - converge (converge.cc): keeps a created VM running or stopped as desired and boots it
//     again after a crash or a host reboot;
//   - reap (converge.cc): quarantines a tombstoned or vanished VM, then destroys it.
// Every pass runs under the engine's own root context, bounded by VMTimeout; never under the
// session that called Step, so a reconnect cuts no pass short.
//
// The engine owns its workers and their threads, the capacity ledger and the create slots.
// Its durable state is the epoch file and the VM records of the state directory (Store); the
// rest is rebuilt after a restart (SeedLedger, and workers on the first Step).
//
// Thread-safety: Step and SeedLedger may be called from any thread; Steps are serialised, so
// an old session's last Step and a new session's first cannot interleave and the stored
// epoch never moves back. The hooks and the Provisioner are called from the workers, calls
// for one VM only from that VM's worker; Images' progress callback may be called from any
// thread, also after its pass has ended. Shutdown (and the destructor) cancel every pass and
// join the workers; call it once no Step runs any more.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/reconcile/provisioner.h"
#include "internal/agent/state/state.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/pb/pb.h"

namespace tarno::agent::reconcile {

// The inputs of a VM's seed disk, as the seed builder takes them; the create pass fills them.
struct SeedParams {
  std::string Hostname;                // the VM's name
  std::string SSHAuthorizedKey;        // one authorized-key line for the default login user
  std::string UserData;                // the tenant's cloud-init data; empty: the default
  std::string InstanceID;              // the VM id
  std::string SSHUserCAAuthorizedKey;  // the tenant's user-CA keys, each line ended by "\n"
  std::string SSHHostKeyPEM;           // the guest's host key; only with a host certificate
  std::string SSHHostCert;             // the guest's host certificate line
  std::string MAC;                     // the primary card (state::MAC)
  std::string NetworkMAC;              // the named-network card (state::NetMAC), or empty
};

// (bytes received so far, the announced total or a value of 0 or less when unknown).
using Progress = std::function<void(int64_t done, int64_t total)>;

// The local raw base image for (url, sha256), fetched first when needed; `progress` may be
// called from another thread, also after the call has returned.
using ImagesFunc =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& url,
                                            const std::string& sha256, Progress progress)>;
// Writes the VM's seed disk to `path`.
using SeedFunc = std::function<base::Status(const std::string& path, const SeedParams& p)>;
// Loads, or makes and stores, the SSH host key in the file `path`.
using HostKeyFunc = std::function<base::Result<state::HostKey>(const std::string& path)>;

// The engine's collaborators and settings; fixed once the engine is made. St, Prov and every
// hook are required; St and Prov must outlive the engine.
struct Config {
  const state::Store* St = nullptr;
  reconcile::Provisioner* Prov = nullptr;
  ImagesFunc Images;
  SeedFunc Seed;
  HostKeyFunc HostKey;
  std::string AgentVersion;
  std::function<std::string()> BootID;  // the kernel's boot id, "" when unreadable
  std::function<base::TimePoint()> Now;
  base::Duration TombstoneGrace = std::chrono::minutes(5);
  base::Duration VanishGrace = std::chrono::hours(1);
  int64_t MaxCreateAttempts = 3;
  int64_t MaxConcurrentCreates = 4;                     // 0 or less: unlimited
  int64_t MaxVCPUs = 0, MaxMemMB = 0, MaxDiskGB = 0;    // 0 or less: unlimited
  base::Duration VMTimeout = std::chrono::minutes(15);  // 0 or less: no bound
  base::Logger* Logger = nullptr;                       // default: base::Log()
  // For tests: called on the VM's worker thread after each pass, once its result is kept.
  std::function<void(const std::string& vmID)> PassEnded;
};

class manager;
class fifoSemaphore;
struct assignment;
struct vmResult;
using publisher = std::function<void(vmResult)>;

class Engine {
 public:
  explicit Engine(Config cfg);
  // Shutdown.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Applies `snap` and returns a new report, never absent: vms, destroyed, quarantined,
  // fence_violation, last_seen_epoch and volumes. `ctx` is not handed on.
  pb::Report Step(const base::Context& ctx, const pb::Snapshot& snap);

  // Commits capacity to every record that is not quarantined (start-up, once the records
  // could be listed).
  void SeedLedger(const std::map<std::string, state::Record>& records);

  // Cancels every pass and joins every worker; later Steps dispatch nothing. Idempotent.
  void Shutdown();

  // For observers such as tests: the capacity ledger; how many workers exist; the workers'
  // latest results as a report carries them (vms and quarantined only), dispatching nothing.
  std::map<std::string, state::VMSpec> Committed() const;
  size_t Workers() const;
  pb::Report Results() const;

 private:
  friend class worker;
  using Records = base::Result<std::map<std::string, state::Record>>;

  // Step's parts (engine.cc).
  void dispatch(const pb::Snapshot& snap, const Records& records);
  pb::Report aggregate(const pb::Snapshot& snap, std::vector<pb::VolumeStatus> volumes,
                       const Records& records);
  pb::Report fenceReport(uint64_t stored);
  pb::Report refuseSnapshot(const pb::Snapshot& snap) const;
  bool recordGone(const std::string& vmID) const;

  // One VM pass (pass.cc).
  std::pair<vmResult, bool> reconcileOne(const base::Context& parent, const std::string& vmID,
                                         const assignment& a, const publisher& publish);
  void reconcileVM(const base::Context& ctx, const std::string& vmID, const pb::VMSpec& desired,
                   std::optional<state::Record> rec, vmResult& res, const publisher& publish);

  // Create (create.cc).
  void create(const base::Context& ctx, const std::string& vmID, const pb::VMSpec& desired,
              state::Record rec, bool found, vmResult& res, const publisher& publish);
  void failCreate(const base::Context& ctx, state::Record& rec, const base::Error& err,
                  vmResult& res, bool counted);

  // Converge, quarantine and destruction (converge.cc).
  void converge(const base::Context& ctx, const std::string& vmID, const pb::VMSpec& desired,
                state::Record& rec, vmResult& res);
  void failConverge(const std::string& vmID, const base::Error& err, state::Record& rec,
                    vmResult& res);
  bool noteAddress(const std::string& vmID, state::Record& rec);
  void reapVM(const base::Context& ctx, const std::string& vmID, state::Record& rec,
              bool tombstoned, vmResult& res);
  base::Duration graceFor(const state::Record& rec) const;
  pb::QuarantinedVM quarantinedEntry(const state::Record& rec, base::Duration grace) const;

  // Capacity ledger and create slots (ledger.cc).
  std::string admit(const std::string& vmID, const state::VMSpec& spec);
  std::string quotaCheckLocked(const std::string& vmID, const state::VMSpec& spec) const;
  void note(const std::string& vmID, const state::VMSpec& spec);
  void releaseCompute(const std::string& vmID);
  base::Result<std::function<void()>> acquireCreateSlot(const base::Context& ctx);

  // Volumes (volumes.cc).
  std::vector<pb::VolumeStatus> reconcileVolumes(const pb::Snapshot& snap);
  pb::VolumeStatus convergeVolume(const pb::VolumeSpec& spec);
  std::optional<pb::VolumeStatus> statVolume(const std::string& volumeID);
  pb::VolumeStatus reclaimVolume(const std::string& volumeID);
  std::vector<pb::VolumeStatus> reportVolumes(const std::set<std::string>& skip);
  base::Status volumesMaterialized(const state::VMSpec& spec) const;

  base::Logger& log() const;

  const Config cfg_;
  const state::Store& st_;
  reconcile::Provisioner& prov_;
  // Ends every pass at Shutdown; each pass runs under a child bounded by VMTimeout.
  base::Context root_ = base::Context::Background().WithCancel();
  std::mutex step_mu_;  // one Step at a time

  mutable std::mutex mu_;                           // the engine lock: the ledger only
  std::map<std::string, state::VMSpec> committed_;  // guarded by mu_
  std::unique_ptr<fifoSemaphore> createSlots_;      // absent: unlimited creates
  std::unique_ptr<manager> mgr_;
};

}  // namespace tarno::agent::reconcile
