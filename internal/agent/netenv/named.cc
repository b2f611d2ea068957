// Named host networks: the operator's bridges, the filter of guests' DHCP replies, the
// second tap of a VM and the snooper that learns its address.
#include <fmt/format.h>

#include "internal/agent/dhcp/message.h"
#include "internal/agent/netenv/commands.h"
#include "internal/agent/netenv/net.h"
#include "internal/agent/state/state.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"

namespace tarno::agent::netenv {

base::Status Net::VerifyNetworks() const {
  for (const auto& [name, bridge] : networks_) {
    if (!c_.is_bridge(bridge)) {
      return base::Failf(
          "--host-network {}={}: {} is not an existing bridge on this host; declare it in the "
          "host's own network config first (tarno attaches to bridges, it does not create them)",
          name, bridge, bridge);
    }
  }
  return {};
}

base::Status Net::BlockGuestDHCP(const base::Context& ctx) {
  if (networks_.empty()) return {};
  // A guest on an operator's network that runs a DHCP server of its own must not answer
  // the other machines there: replies entering a bridge through a "vml-" port are dropped.
  const std::vector<std::vector<std::string>> steps = {
      {"add", "table", "bridge", "tarno"},
      {"add", "chain", "bridge", "tarno", "prerouting", "{ type filter hook prerouting priority -200 ; }"},
      {"flush", "chain", "bridge", "tarno", "prerouting"},
      {"add", "rule", "bridge", "tarno", "prerouting", "iifname", base::Quote("vml-*"), "udp", "sport", "67", "drop"},
  };
  for (const auto& args : steps) {
    if (auto st = Plain(run_, ctx, "nft", args); !st) return st;
  }
  return {};
}

base::Status Net::CreateNamedTap(const base::Context& ctx, const std::string& vm_id,
                                 const std::string& network) {
  const std::string tap = NetTapName(vm_id);
  if (auto st = EnsureTap(ctx, tap, networks_.at(network)); !st) return st;
  {
    std::lock_guard lk(mu_);
    attached_.try_emplace(vm_id);
  }
  return StartSnoop(vm_id, tap);
}

base::Status Net::StartSnoop(const std::string& vm_id, const std::string& tap) {
  ReapFinished();
  std::unique_lock lk(mu_);
  auto it = attached_.find(vm_id);
  if (it == attached_.end() || it->second.stop_snoop) return {};
  auto mac = dhcp::ParseMAC(state::NetMAC(vm_id));
  if (!mac) return base::Failf("VM {} has no named-network MAC", vm_id);
  // Not derived from any agent context: the agent's shutdown leaves snoopers running, and
  // only DeleteTap (or the failed start below) stops one.
  const base::Context ctx = base::Context::Background().WithCancel();
  const uint64_t generation = ++next_generation_;
  it->second.stop_snoop = ctx;
  it->second.generation = generation;
  lk.unlock();

  auto snooper = c_.listen(
      ctx, tap, *mac, [this, vm_id](const std::string& ip) { NoteDiscovered(vm_id, ip); },
      [this, vm_id, tap, generation](const base::Error& err) { SnoopEnded(vm_id, tap, generation, err); });

  lk.lock();
  it = attached_.find(vm_id);
  const bool current = it != attached_.end() && it->second.generation == generation;
  if (!snooper) {
    if (current) it->second.stop_snoop.reset();
    lk.unlock();
    ctx.Cancel();
    return base::Fail(snooper.error());
  }
  if (current && it->second.stop_snoop) {
    it->second.snooper = std::move(*snooper);
    return {};
  }
  // DeleteTap took the attachment while the snooper started, or the snooper has already
  // ended on its own: it is not kept.
  lk.unlock();
  ctx.Cancel();
  snooper->reset();
  return {};
}

void Net::NoteDiscovered(const std::string& vm_id, const std::string& ip) {
  std::lock_guard lk(mu_);
  if (auto it = attached_.find(vm_id); it != attached_.end()) it->second.discovered = ip;
}

void Net::SnoopEnded(const std::string& vm_id, const std::string& tap, uint64_t generation,
                     const base::Error& err) {
  // Runs on the snooper's own thread, which therefore cannot be joined here: the snooper is
  // parked in finished_ and destroyed by the next call that may wait for it.
  {
    std::lock_guard lk(mu_);
    auto it = attached_.find(vm_id);
    if (it == attached_.end() || it->second.generation != generation || !it->second.stop_snoop) return;
    it->second.stop_snoop.reset();
    if (it->second.snooper) finished_.push_back(std::move(it->second.snooper));
  }
  base::LogWarn("address snooper ended; the VM's next boot watches its tap again",
                {{"vm_id", vm_id}, {"tap", tap}, {"err", err}});
}

void Net::ReapFinished() {
  std::vector<std::unique_ptr<netsnoop::Snooper>> done;
  {
    std::lock_guard lk(mu_);
    done.swap(finished_);
  }
}

std::string Net::NetworkAddress(const std::string& vm_id) const {
  std::lock_guard lk(mu_);
  auto it = attached_.find(vm_id);
  return it == attached_.end() ? "" : it->second.discovered;
}

void Net::AdoptNetwork(const std::string& vm_id, const std::string& network, const std::string& ip) {
  {
    std::lock_guard lk(mu_);
    Attachment& a = attached_[vm_id];
    if (!ip.empty()) a.discovered = ip;
  }
  if (!networks_.contains(network)) {
    base::LogWarn(
        "adopting a guest onto a named network this host no longer serves; it keeps its NIC and "
        "address, but its next reboot fails until --host-network names this network again",
        {{"vm_id", vm_id}, {"network", network}});
  }
  const std::string tap = NetTapName(vm_id);
  if (c_.is_tap(tap)) {
    [[maybe_unused]] auto ignored = StartSnoop(vm_id, tap);
  }
}

}  // namespace tarno::agent::netenv
