// The agent's end of the server link: sessions, snapshots, reports and reconnection.
//
// A Client keeps at most one QUIC connection (a session) to the server address of the
// agent's identity, with the server's certificate pinned to the fingerprint stored at
// enrollment. Each session:
//   - opens the up stream and writes Hello (host id, credential, facts, capacity, epoch);
//   - accepts the down stream the server opens and reads Snapshots from it (one task);
//   - runs the step loop (one task): after each new snapshot and on every tick it hands the
//     session's latest snapshot to the reconcile Engine, completes the Report with capacity,
//     metrics, exposures, uplink address and guest subnet, and writes it on the up stream;
//     nothing is reported before the session's first snapshot;
//   - accepts the streams the server opens later (one task): tunnels to a VM's serial
//     console (handed to Console) or to port 22 of a VM's address, one task each, all
//     joined before the session returns (tunnel.cc).
// A snapshot's agent_upgrade offer of another version than this agent's starts the
// self-update (package selfupdate) on a task of its own, one at a time; a failed one is
// tried again at the next snapshot that still carries the offer.
// The first error of either task ends the session. Run reconnects after ReconnectBackoff
// (5 s), or after 60 s when the server refused the credential (close code 1) or the pin did
// not match, until its context ends.
//
// Every message is made valid UTF-8 before it is written: texts from errors, files and
// outside programs would otherwise make every report unsendable.
//
// Thread-safety: fill the public fields, then call Run from one thread; it returns after its
// context ends. The fields must not change while Run runs. The Engine, Exposures and
// function fields are called from the session's tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/exec/exec.h"
#include "internal/agent/selfupdate/selfupdate.h"
#include "internal/agent/state/state.h"
#include "internal/agent/syncclient/console.h"
#include "internal/agent/syncclient/guestconn.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/pb/pb.h"

namespace tarno::agent::syncclient {

// The step loop's tick when TickInterval is zero.
inline constexpr std::chrono::seconds DefaultTickInterval{10};
// The wait before an ordinary reconnect when ReconnectBackoff is zero.
inline constexpr std::chrono::seconds DefaultReconnectBackoff{5};
// The wait after a refused credential or a pin mismatch.
inline constexpr std::chrono::seconds SlowReconnectBackoff{60};
// Where the state directory is when StateDir is empty.
inline constexpr char DefaultStateDir[] = "/var/lib/tarno-agent";
// How long a tunnel stream waits for the server's first frame.
inline constexpr std::chrono::seconds kFirstFrameTimeout{10};

// The server refused the host's credential (close code 1).
inline const base::Error ErrPermanentAuth = base::Error::Sentinel("auth rejected (permanent)");

// The reconcile engine as the step loop drives it.
class Engine {
 public:
  virtual ~Engine() = default;
  // Applies `snap` and returns a new report, never absent, with vms, destroyed,
  // quarantined, fence_violation, last_seen_epoch and volumes filled. Quick: slow per-VM
  // work runs elsewhere and shows in later reports. `ctx` is the run context. Called from
  // one session's step loop at a time; an old session's last call may overlap the new
  // session's first.
  virtual pb::Report Step(const base::Context& ctx, const pb::Snapshot& snap) = 0;
};

// The exposure proxy as the step loop drives it.
class Exposures {
 public:
  virtual ~Exposures() = default;
  // Serves exactly `desired` (an empty list closes every exposure) and returns one status
  // per desired exposure, in the same order.
  virtual std::vector<pb::ExposureStatus> Converge(const std::vector<pb::ExposureSpec>& desired) = 0;
};

// min(actual, cap) for each dimension with a cap above 0; a cap never raises a value and a
// reading of 0 stays 0. `reading` may be absent (all 0).
pb::Capacity ClampCapacity(const pb::Capacity* reading, int64_t max_vcpus, int64_t max_mem_mb,
                           int64_t max_disk_gb);

class Client {
 public:
  syncclient::Engine* Engine = nullptr;  // required
  const state::Store* St = nullptr;     // the stored epoch for Hello; may be absent
  state::Identity Identity;
  std::string StateDir;     // empty: DefaultStateDir
  std::string Provisioner;  // sent in Hello
  std::function<std::string()> GuestCIDR;   // optional
  std::vector<std::string> HostNetworks;    // sent in Hello in this order
  exec::Runner Runner;                      // for the host facts; optional
  syncclient::Exposures* Exposures = nullptr;  // optional
  syncclient::Console* Console = nullptr;      // optional: without it consoles are refused
  std::function<std::string()> UplinkAddr;  // optional
  base::Duration TickInterval{0};           // 0: DefaultTickInterval
  base::Duration ReconnectBackoff{0};       // 0: DefaultReconnectBackoff
  int64_t MaxVCPUs = 0, MaxMemMB = 0, MaxDiskGB = 0;  // 0 or less: no cap

  // Seams for tests; unset means the real thing.
  // Waits `d` or until `ctx` ends; true when the full time elapsed.
  std::function<bool(const base::Context& ctx, base::Duration d)> Sleep;
  // The raw capacity reading of the state directory (hostinfo::Capacity).
  std::function<pb::Capacity(const std::string& state_dir)> ComputeCapacity;
  // Where the client logs; base::Log() when absent.
  base::Logger* Logger = nullptr;
  // Replaces the TCP dial to port 22 of a guest, given the address in its record.
  std::function<base::Result<std::unique_ptr<GuestConn>>(const std::string& address)> dialGuest;
  // How long a tunnel waits for its first frame; 0: kFirstFrameTimeout.
  base::Duration FirstFrameTimeout{0};
  // Performs an accepted upgrade offer under the run context; returns only on failure.
  // Unset: Apply of a selfupdate::Applier with every part at its default.
  std::function<base::Status(const base::Context& ctx, const selfupdate::Update& u)> applyUpgrade;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Waits for a running update task (whose download the end of the run context cancels).
  ~Client();

  // Runs sessions until `ctx` ends; the first one starts at once.
  void Run(const base::Context& ctx);

  // The capacity this host offers: the first complete reading (memory and disk above 0),
  // kept for the client's lifetime, lowered to the caps.
  pb::Capacity AdvertisedCapacity(const std::string& state_dir);

 private:
  struct SessionEnd {
    base::Error err;
    bool connected = false;  // at least one snapshot arrived
  };
  class Session;

  SessionEnd RunSession(const base::Context& ctx);
  // A snapshot's upgrade offer: an empty version or this agent's own exact text is
  // ignored; any other (older ones too) starts the update task unless one is running, in
  // which case the offer is dropped. Returns at once. The task logs "agent self-upgrade
  // starting" and, when the update fails, "agent self-upgrade failed; will retry on next
  // snapshot" and clears `upgrading_`; an update function that returns success leaves it
  // set, so this process acts on no further offer.
  void maybeUpgrade(const base::Context& ctx, const pb::AgentUpgrade& offer);
  base::Error Classify(const base::Error& err);
  bool Wait(const base::Context& ctx, base::Duration d);
  base::Logger& Log();
  std::string StateDirOrDefault() const;

  std::mutex raw_cap_mu_;
  std::optional<pb::Capacity> raw_cap_;
  std::atomic<bool> upgrading_{false};
  std::mutex upgrade_mu_;
  std::thread upgrade_task_;  // guarded by upgrade_mu_; joined before the next and at the end
};

}  // namespace tarno::agent::syncclient
