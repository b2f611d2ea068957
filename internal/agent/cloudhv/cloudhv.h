// The cloud-hypervisor VM driver: the reconcile engine's Provisioner.
//
// For each VM it makes the root disk from a cached base image, starts one hypervisor
// process with a fixed command line (root disk, seed disk and volumes, one or two network
// cards on taps, a serial console socket), records the process in "ch.pid" stamped with the
// host's boot id, asks the guest to power off through the hypervisor's API socket or stops
// it with signals, and tears it down. Host networking and the serial pumps are reached
// through the Network and PumpHooks interfaces (network.h).
//
// Every file lives in the VM's directory of the state directory: "disk.raw" (and
// "disk.raw.partial" while it is made), "seed.iso" (written by package seed), "ch.sock",
// "serial.sock", "ch.log" (the hypervisor's output, appended) and "ch.pid".
//
// A hypervisor runs in a session of its own and keeps running when the agent stops; a new
// agent finds it through "ch.pid". Before a recorded process is tested or signalled, the
// driver checks through a pidfd that it still is this VM's hypervisor (its command line
// names this VM's API socket) and not a zombie; any other process counts as gone and is
// never signalled.
//
// Thread-safety: the driver has no lock and no mutable state of its own. The engine calls it
// for one VM only from that VM's worker, so calls for one VM never overlap; calls for
// different VMs run at once. Configure the public fields before the first call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/agent/cloudhv/network.h"
#include "internal/agent/exec/exec.h"
#include "internal/agent/reconcile/provisioner.h"
#include "internal/agent/state/state.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace tarno::agent::cloudhv {

// The largest root disk, in GiB.
inline constexpr int64_t maxDiskGB = 1048576;
// Mode of a newly created "ch.log".
inline constexpr mode_t chLogMode = 0600;

// The process is gone, is a zombie, or is not this VM's hypervisor.
inline const base::Error ErrNoProcess = base::Error::Sentinel("no such process");

// Sends `sig` (0 only tests) to process `pid` if it is the hypervisor serving the API socket
// `apiSocket`. ErrNoProcess when there is no such process; other failures of the system
// calls as errors.
using SignalFunc =
    std::function<base::Status(pid_t pid, int sig, const std::string& apiSocket)>;

// The system's SignalFunc: pidfd_open(pid); "/proc/<pid>/cmdline" must hold "--api-socket"
// followed by `apiSocket`, and the process must not be a zombie; then pidfd_send_signal.
base::Status SignalHypervisor(pid_t pid, int sig, const std::string& apiSocket);

// Where the runtime bootstrap installs the hypervisor program when it is missing: `chBin`
// itself when it contains "/"; else the program the executable search path finds; else
// "/usr/local/bin/" and `chBin`.
std::string BootstrapDest(const std::string& chBin);

class Provisioner final : public reconcile::Provisioner {
 public:
  // `chBin` exactly as the flag gives it (a name without "/" is looked up on PATH at every
  // start); `firmware` is handed to the hypervisor as its kernel; `run` runs cp and
  // truncate; `net` must outlive the driver. bootID reads the host's boot id afresh,
  // signal is SignalHypervisor, Pumps is absent.
  Provisioner(state::Store st, std::string chBin, std::string firmware, exec::Runner run,
              Network& net);

  // The host's current boot id; read at every call.
  std::function<std::string()> bootID;
  // How processes are tested and signalled.
  SignalFunc signal;
  // The serial pumps; when absent every use is skipped.
  PumpHooks* Pumps = nullptr;
  // The bound of one power-off request.
  base::Duration power_timeout = std::chrono::seconds(5);

  std::string Address(const std::string& vmID) override;
  // Attaches the network, removes stale sockets, starts the hypervisor with its output
  // appended to "ch.log", writes "ch.pid" and hands the process to a reaper; then starts the
  // VM's pump. Does not wait for the guest. Errors: "attach network <id>: <cause>" (nothing
  // undone), "open ch.log <id>: <cause>", "cloud-hypervisor start <id>: <cause>",
  // "track cloud-hypervisor <id>: <cause>" (the process has been killed).
  base::Status Boot(const base::Context& ctx, const std::string& vmID,
                    const state::VMSpec& spec) override;
  // Stops the pump, removes "serial.sock", sends SIGKILL to the owned process (and then
  // removes "ch.pid"), and deletes the taps whatever the kill gave. Returns the DeleteTap
  // error first, else "SIGKILL <id> (pid N): <cause>" (and "ch.pid" stays). Does not wait.
  base::Status Destroy(const base::Context& ctx, const std::string& vmID) override;
  // The reason hyperlog finds in "ch.log"; "" when none.
  std::string FailureReason(const std::string& vmID) override;
  std::string NetworkAddress(const std::string& vmID) override;
  // Nothing to check; succeeds.
  base::Status Preflight(const base::Context& ctx) override;
  // Clones the base image into "disk.raw.partial" (cp --reflink=auto), grows it sparsely to
  // DiskGB GiB (truncate) and renames it to "disk.raw". A failure leaves no partial file
  // and any earlier "disk.raw" as it was. Errors: "stat base image <path>: <cause>", the
  // permanent "disk_gb N out of range [1, 1048576]" and "disk_gb N (B bytes) is smaller
  // than base image <path> (S bytes) — shrinking would corrupt the guest", "mkdir <dir>:
  // <cause>", "cp --reflink=auto <base> <partial>: <cause>", "truncate -s NG <partial>:
  // <cause>", "rename <partial> -> <disk>: <cause>".
  base::Status PrepareRootDisk(const base::Context& ctx, const state::VMSpec& spec,
                               const std::string& basePath) override;
  // Whether the process "ch.pid" records for this boot is alive and is this VM's
  // hypervisor.
  bool Running(const std::string& vmID) override;
  // Gives the VM's running hypervisor a reaper when it is a child of this process that
  // nothing waits for (after the agent replaced its own program in place, the hypervisors
  // it had started are children of the new image). True when one was adopted.
  bool AdoptHypervisor(const std::string& vmID);
  // Presses the power button through the API socket (bounded by power_timeout); when that
  // cannot be done or is answered with 300 or above, sends SIGTERM to the owned process
  // (none: nothing sent). Then stops the pump. Error: "SIGTERM <id> (pid N): <cause>", and
  // the pump stays. Never waits for the process and never escalates to SIGKILL.
  base::Status Shutdown(const base::Context& ctx, const std::string& vmID) override;

 private:
  // The command line of the VM's hypervisor (without the program).
  std::vector<std::string> BuildArgs(const std::string& vmID, const state::VMSpec& spec) const;
  std::string PidPath(const std::string& vmID) const;
  std::string LogPath(const std::string& vmID) const;
  // Root disk, seed disk, then one disk per entry of VolumeIDs, in that order.
  std::vector<state::Disk> Disks(const std::string& vmID, const state::VMSpec& spec) const;
  base::Status AttachNet(const base::Context& ctx, const state::VMSpec& spec);
  pid_t OwnedPID(const std::string& vmID) const;
  bool PowerOff(const base::Context& ctx, const std::string& vmID) const;
  base::Status Sigterm(const std::string& vmID) const;
  base::Status Kill(const std::string& vmID);

  state::Store st_;
  std::string chBin_;
  std::string firmware_;
  exec::Runner run_;
  Network* net_;
};

}  // namespace tarno::agent::cloudhv
