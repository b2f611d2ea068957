/*
 * Prepares the host for a serving agent and picks up the VMs that outlived the one before it.
 * NewPlatform builds in order of dependence: guest subnet, networking, replayed reservations,
 * DHCP, hypervisor and firmware, then the pumps and the driver that uses them. The stored records
 * are read afresh by ReplayReservations, AdoptHypervisors and ReattachConsoles; the last two need
 * the finished driver and so come after NewPlatform. In all three a failed load means skipping the
 * work, not failing the start.
 */
#include "internal/agent/run/platform.h"

#include "internal/agent/bootstrap/bootstrap.h"
#include "internal/agent/hostinfo/hostinfo.h"
#include "internal/agent/seed/seed.h"
#include "internal/agent/permanent/permanent.h"
#include "internal/base/log.h"

namespace tarno::agent::run {

void ReplayReservations(const state::Store& st, Reservations& res) {
  auto records = st.LoadVMs();
  if (!records) {
    base::LogWarn(
        "state load failed; surviving guests' DHCP reservations are not rebuilt (they may fail "
        "to renew until reconcile reboots them)",
        {{"err", records.error()}});
    return;
  }
  for (const auto& [id, rec] : *records) {
    // The two tests are independent: a record with both an address and a named network gets both
    // calls, and one with neither gets none.
    if (!rec.IP.empty()) res.AddReservation(rec.Spec.VMID, rec.IP);
    if (!rec.Spec.Network.empty()) res.AdoptNetwork(rec.Spec.VMID, rec.Spec.Network, rec.NetworkIP);
  }
}

reconcile::SeedFunc SeedHook() {
  // The engine and the seed builder each have their own parameter type, so a field added to both
  // must also be copied here to reach the seed disk. The lambda captures nothing, so it can be
  // kept for any length of time.
  return [](const std::string& path, const reconcile::SeedParams& p) -> base::Status {
    return seed::Build(path, seed::Params{
                                 .Hostname = p.Hostname,
                                 .SSHAuthorizedKey = p.SSHAuthorizedKey,
                                 .UserData = p.UserData,
                                 .InstanceID = p.InstanceID,
                                 .SSHUserCAAuthorizedKey = p.SSHUserCAAuthorizedKey,
                                 .SSHHostKeyPEM = p.SSHHostKeyPEM,
                                 .SSHHostCert = p.SSHHostCert,
                                 .MAC = p.MAC,
                                 .NetworkMAC = p.NetworkMAC,
                             });
  };
}

base::Result<Platform> NewPlatform(const base::Context& ctx, const state::Store& st,
                                   const Config& cfg, const exec::Runner& runner) {
  Platform p;
  p.GuestCIDR = ResolveGuestCIDR(st, "", cfg);
  // The fallback is written to the store as well as used, so the choice is not held only in
  // memory.
  if (p.GuestCIDR.empty()) {
    PersistGuestCIDR(st, DefaultGuestCIDR);
    p.GuestCIDR = DefaultGuestCIDR;
  }
  auto net = netenv::Net::New(runner, p.GuestCIDR, cfg.HostNetworks);
  if (!net) return base::Fail(base::Error::Wrap("netenv init", net.error()));
  p.Net = std::move(*net);
  // Both checks come before EnsureBridge, so a configuration they refuse ends the start before
  // that step.
  if (auto s = p.Net->VerifyNetworks(); !s) return base::Fail(s.error());
  if (auto s = p.Net->CheckUplinkCollision(); !s) return base::Fail(s.error());
  if (auto s = p.Net->EnsureBridge(ctx); !s) {
    return base::Fail(base::Error::Wrap("ensure bridge", s.error()));
  }
  // Refers to the Net on the heap, not to the Platform, so the reference stays good when `p` is
  // moved to the caller. The driver's references to the network and the pumps rely on the same.
  p.Network = std::make_unique<HostNetwork>(*p.Net);
  // Before the server answers anyone: a guest that outlived the previous agent renews the
  // address it holds instead of meeting silence.
  ReplayReservations(st, *p.Network);
  if (auto s = p.Net->StartDHCP(ctx); !s) return base::Fail(base::Error::Wrap("start dhcp", s.error()));

  bootstrap::Bootstrapper runtime;
  runtime.CHPath = cloudhv::BootstrapDest(cfg.CHBin);
  runtime.FirmwarePath = cfg.Firmware;
  runtime.ManifestURL = cfg.BootstrapURL;
  // Done before the driver is made, so a failed fetch ends the start with no driver built.
  if (auto s = runtime.Ensure(ctx); !s) {
    return base::Fail(base::Error::Wrap("bootstrap runtime", s.error()));
  }

  p.Pumps = std::make_unique<serialpump::Manager>(
      std::make_unique<serialpump::DriverSource>(
          cloudhv::ConsoleSource([st](const std::string& vm) { return st.SerialSocketPath(vm); })),
      [st](const std::string& vm) { return st.SerialLogPath(vm); });
  p.Pumps->ringMax = serialpump::defaultRingMax;
  p.Pumps->logMax = serialpump::defaultLogMax;
  p.Prov = std::make_unique<cloudhv::Provisioner>(st, cfg.CHBin, cfg.Firmware, runner, *p.Network);
  p.Prov->bootID = [] { return hostinfo::BootID(); };
  p.Prov->signal = cloudhv::SignalHypervisor;
  p.Prov->Pumps = p.Pumps.get();
  for (const auto& [name, bridge] : cfg.HostNetworks) p.HostNetworks.push_back(name);  // sorted
  return p;
}

void AdoptHypervisors(const state::Store& st, cloudhv::Provisioner& prov) {
  auto records = st.LoadVMs();
  if (!records) return;  // ReattachConsoles, next, says so
  // The result is dropped on purpose: a VM that is not running, or whose hypervisor is no child of
  // this process, is an ordinary case.
  for (const auto& [id, rec] : *records) (void)prov.AdoptHypervisor(rec.Spec.VMID);  // false: not ours
}

void ReattachConsoles(const state::Store& st, reconcile::Provisioner& prov,
                      cloudhv::PumpHooks& pumps) {
  auto records = st.LoadVMs();
  // Only a warning, since the consoles are not needed for the agent to serve.
  if (!records) {
    base::LogWarn("state load failed; surviving VMs' consoles will be silent until reconcile "
                  "restarts them",
                  {{"err", records.error()}});
    return;
  }
  for (const auto& [id, rec] : *records) {
    // Only hypervisors of this boot: a record whose VM is gone gets its pump when the
    // engine boots it again.
    if (prov.Running(rec.Spec.VMID)) pumps.Ensure(rec.Spec.VMID);
  }
}

}  // namespace tarno::agent::run
