#include "internal/agent/run/platform.h"

#include "internal/agent/hostinfo/hostinfo.h"
#include "internal/agent/permanent/permanent.h"
#include "internal/base/log.h"

namespace tarno::agent::run {

std::string NoHostNetwork::Address(const std::string&) { return ""; }

base::Status NoHostNetwork::CreateTap(const base::Context&, const std::string&,
                                      const std::string&, const std::string&) {
  return base::Fail(permanent::Errorf("{}", kNoHostNetworking));
}

base::Status NoHostNetwork::DeleteTap(const base::Context&, const std::string&) { return {}; }

std::string NoHostNetwork::NetTapName(const std::string& vmID) { return "vml-" + vmID.substr(0, 8); }

std::string NoHostNetwork::NetworkAddress(const std::string&) { return ""; }

base::Result<std::string> NoHostNetwork::ReserveIP(const std::string&) {
  return base::Fail(permanent::Errorf("{}", kNoHostNetworking));
}

std::string NoHostNetwork::TapName(const std::string& vmID) { return "vmt-" + vmID.substr(0, 8); }

reconcile::SeedFunc SeedHook() {
  return [](const std::string&, const reconcile::SeedParams&) -> base::Status {
    return base::Fail(permanent::Errorf("{}", kNoSeedBuilder));
  };
}

Platform NewPlatform(const state::Store& st, const Config& cfg, const exec::Runner& runner) {
  Platform p;
  p.GuestCIDR = ResolveGuestCIDR(st, "", cfg);
  if (p.GuestCIDR.empty()) {
    PersistGuestCIDR(st, DefaultGuestCIDR);
    p.GuestCIDR = DefaultGuestCIDR;
  }
  p.Net = std::make_unique<NoHostNetwork>();
  p.Pumps = std::make_unique<serialpump::Manager>(
      std::make_unique<serialpump::DriverSource>(
          cloudhv::ConsoleSource([st](const std::string& vm) { return st.SerialSocketPath(vm); })),
      [st](const std::string& vm) { return st.SerialLogPath(vm); });
  p.Pumps->ringMax = serialpump::defaultRingMax;
  p.Pumps->logMax = serialpump::defaultLogMax;
  p.Prov = std::make_unique<cloudhv::Provisioner>(st, cfg.CHBin, cfg.Firmware, runner, *p.Net);
  p.Prov->bootID = [] { return hostinfo::BootID(); };
  p.Prov->signal = cloudhv::SignalHypervisor;
  p.Prov->Pumps = p.Pumps.get();
  for (const auto& [name, bridge] : cfg.HostNetworks) p.HostNetworks.push_back(name);  // sorted
  return p;
}

void ReattachConsoles(const state::Store& st, reconcile::Provisioner& prov,
                      cloudhv::PumpHooks& pumps) {
  auto records = st.LoadVMs();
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
