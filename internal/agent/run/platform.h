// The host platform of a serving agent (internal to package run): host networking with its
// DHCP server, the VM driver that boots on it, and the seed-disk builder the engine calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/cloudhv/cloudhv.h"
#include "internal/agent/cloudhv/network.h"
#include "internal/agent/exec/exec.h"
#include "internal/agent/netenv/net.h"
#include "internal/agent/reconcile/engine.h"
#include "internal/agent/run/run.h"
#include "internal/agent/serialpump/serialpump.h"
#include "internal/agent/state/state.h"
#include "internal/agent/syncclient/syncclient.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::agent::run {

// What the start-up replay hands host networking: the addresses the stored records hold, so
// that guests which outlived the previous agent renew them. Called on the start-up thread
// only, before the DHCP server starts.
class Reservations {
 public:
  virtual ~Reservations() = default;
  // Pins `ip` to the VM's primary card.
  virtual void AddReservation(const std::string& vmID, const std::string& ip) = 0;
  // Takes over a VM on a named network with the address its record holds ("" when none).
  virtual void AdoptNetwork(const std::string& vmID, const std::string& network,
                            const std::string& ip) = 0;
};

// Rebuilds the DHCP reservations and named-network attachments from every stored record:
// AddReservation for a record with an address, then AdoptNetwork for one that names a
// network. Records that cannot be loaded are logged and nothing is replayed.
void ReplayReservations(const state::Store& st, Reservations& res);

// netenv::Net as the VM driver and the replay see it. Safe for concurrent use as Net is;
// `net` must outlive it.
class HostNetwork final : public cloudhv::Network, public Reservations {
 public:
  explicit HostNetwork(netenv::Net& net) : net_(net) {}

  std::string Address(const std::string& vmID) override { return net_.Address(vmID); }
  base::Status CreateTap(const base::Context& ctx, const std::string& vmID,
                         const std::string& ip, const std::string& network) override {
    return net_.CreateTap(ctx, vmID, ip, network);
  }
  base::Status DeleteTap(const base::Context& ctx, const std::string& vmID) override {
    return net_.DeleteTap(ctx, vmID);
  }
  std::string NetTapName(const std::string& vmID) override { return net_.NetTapName(vmID); }
  std::string NetworkAddress(const std::string& vmID) override {
    return net_.NetworkAddress(vmID);
  }
  base::Result<std::string> ReserveIP(const std::string& vmID) override {
    return net_.ReserveIP(vmID);
  }
  std::string TapName(const std::string& vmID) override { return net_.TapName(vmID); }

  void AddReservation(const std::string& vmID, const std::string& ip) override {
    net_.AddReservation(vmID, ip);
  }
  void AdoptNetwork(const std::string& vmID, const std::string& network,
                    const std::string& ip) override {
    net_.AdoptNetwork(vmID, network, ip);
  }

 private:
  netenv::Net& net_;
};

// The engine's Seed hook: the seed-disk builder with the engine's parameters.
reconcile::SeedFunc SeedHook();

// What NewPlatform hands to Serve. Members go in reverse order: the driver (which calls the
// pumps) before the pumps, the adapter before the Net it wraps.
struct Platform {
  std::unique_ptr<netenv::Net> Net;
  std::unique_ptr<HostNetwork> Network;
  // The serial pumps: the driver's PumpHooks and the sync client's Console.
  std::unique_ptr<serialpump::Manager> Pumps;
  std::unique_ptr<cloudhv::Provisioner> Prov;
  std::string GuestCIDR;                  // settled at start; never changes
  std::vector<std::string> HostNetworks;  // the host-network names, sorted
};

// Settles the guest subnet, builds host networking (bridge, gateway, forwarding, NAT, the
// named networks' checks and filter), replays the stored reservations, starts the DHCP
// server on `ctx` (it serves until `ctx` ends) and makes the VM driver: `CHBin` verbatim,
// the firmware, the host runner, the host's boot id and the system's kill, with the serial
// pump manager as its Pumps (consoles dialled at the state directory's serial sockets,
// logged to its serial logs, 256 KiB of history in memory, logs rotated at 4 MiB). The first
// failure ends it and nothing done before is undone. Before the driver is made, a missing
// hypervisor (at cloudhv::BootstrapDest of CHBin) or firmware is fetched from the release
// manifest at BootstrapURL (empty: never). Errors: "netenv init: <cause>", the named
// networks' and the uplink check's own texts, "ensure bridge: <cause>", "start dhcp:
// <cause>", "bootstrap runtime: <cause>".
base::Result<Platform> NewPlatform(const base::Context& ctx, const state::Store& st,
                                   const Config& cfg, const exec::Runner& runner);

// Gives every recorded VM's running hypervisor that is a child of this process a reaper:
// after the agent replaced its own program in place, the hypervisors it had started are
// children of the new image, and without one each that exits would stay a zombie for the
// life of the agent. When the records cannot be listed, nothing is adopted.
void AdoptHypervisors(const state::Store& st, cloudhv::Provisioner& prov);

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
