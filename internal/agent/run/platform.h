// The host platform of a serving agent (internal to package run): the VM driver with the
// host networking it boots on, and the pieces that stand in for subsystems this agent does
// not have yet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/cloudhv/cloudhv.h"
#include "internal/agent/cloudhv/network.h"
#include "internal/agent/exec/exec.h"
#include "internal/agent/reconcile/engine.h"
#include "internal/agent/run/run.h"
#include "internal/agent/serialpump/serialpump.h"
#include "internal/agent/state/state.h"
#include "internal/agent/syncclient/syncclient.h"

namespace tarno::agent::run {

// The text every boot fails with until this agent has host networking.
inline constexpr char kNoHostNetworking[] =
    "this agent has no host networking yet: VMs cannot boot";
// The text every create fails with until this agent can build seed disks.
inline constexpr char kNoSeedBuilder[] =
    "this agent cannot build cloud-init seed disks yet: VMs cannot be created";

// Host networking as the driver sees it, for an agent that has none: a guest must get a tap
// on the NAT bridge and a reserved address, which cannot be had here, so ReserveIP and
// CreateTap fail with the permanent kNoHostNetworking (the VM is reported failed at once
// instead of "ready" without a network). DeleteTap has nothing to remove and succeeds; no
// address is ever known. Safe for concurrent use (it has no state).
class NoHostNetwork final : public cloudhv::Network {
 public:
  std::string Address(const std::string& vmID) override;
  base::Status CreateTap(const base::Context& ctx, const std::string& vmID,
                         const std::string& ip, const std::string& network) override;
  base::Status DeleteTap(const base::Context& ctx, const std::string& vmID) override;
  std::string NetTapName(const std::string& vmID) override;
  std::string NetworkAddress(const std::string& vmID) override;
  base::Result<std::string> ReserveIP(const std::string& vmID) override;
  std::string TapName(const std::string& vmID) override;
};

// The engine's Seed hook until the seed builder is part of this agent: fails with the
// permanent kNoSeedBuilder. This is the one place that wires the builder in.
reconcile::SeedFunc SeedHook();

// What newPlatform hands to Serve. Members are destroyed in reverse order: the driver,
// which calls the pumps, goes before them.
struct Platform {
  std::unique_ptr<cloudhv::Network> Net;
  // The serial pumps: the driver's PumpHooks and the sync client's Console.
  std::unique_ptr<serialpump::Manager> Pumps;
  std::unique_ptr<cloudhv::Provisioner> Prov;
  std::string GuestCIDR;                  // settled at start; never changes
  std::vector<std::string> HostNetworks;  // the host-network names, sorted
};

// Settles the guest subnet and makes the VM driver (`CHBin` verbatim, the firmware, the
// host runner, the host's boot id and the system's kill) with the serial pump manager as
// its Pumps: consoles dialled at the state directory's serial sockets, logged to its serial
// logs, 256 KiB of history in memory and logs rotated at 4 MiB.
Platform NewPlatform(const state::Store& st, const Config& cfg, const exec::Runner& runner);

// Starts the serial pump of every recorded VM whose hypervisor `prov` reports running in
// this boot, so that consoles of VMs that outlived an agent restart come back before the
// first snapshot. When the records cannot be listed, warns and starts none.
void ReattachConsoles(const state::Store& st, reconcile::Provisioner& prov,
                      cloudhv::PumpHooks& pumps);

// The reconcile engine as the sync client drives it.
class EngineStep final : public syncclient::Engine {
 public:
  explicit EngineStep(reconcile::Engine& eng) : eng_(eng) {}
  pb::Report Step(const base::Context& ctx, const pb::Snapshot& snap) override {
    return eng_.Step(ctx, snap);
  }

 private:
  reconcile::Engine& eng_;
};

}  // namespace tarno::agent::run
