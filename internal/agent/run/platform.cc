#include "internal/agent/run/platform.h"

#include "internal/agent/hostinfo/hostinfo.h"
#include "internal/agent/permanent/permanent.h"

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
  p.Prov = std::make_unique<cloudhv::Provisioner>(st, cfg.CHBin, cfg.Firmware, runner, *p.Net);
  p.Prov->bootID = [] { return hostinfo::BootID(); };
  p.Prov->signal = cloudhv::SignalHypervisor;
  for (const auto& [name, bridge] : cfg.HostNetworks) p.HostNetworks.push_back(name);  // sorted
  return p;
}

}  // namespace tarno::agent::run
