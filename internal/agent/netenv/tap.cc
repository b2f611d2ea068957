// Each VM's taps and DHCP reservation.
#include <fmt/format.h>

#include "internal/agent/dhcp/message.h"
#include "internal/agent/netenv/commands.h"
#include "internal/agent/netenv/net.h"
#include "internal/agent/permanent/permanent.h"
#include "internal/agent/state/state.h"
#include "internal/base/quote.h"

namespace tarno::agent::netenv {

// An existing tap is kept, and the bridge and up steps run for it as for a new one, so a repeated
// call restores both.
base::Status Net::EnsureTap(const base::Context& ctx, const std::string& tap, const std::string& bridge) {
  // A failed show is taken to mean that the link is absent.
  if (!run_(ctx, "ip", {"link", "show", "dev", tap}).status) {
    if (auto st = Best(run_, ctx, "ip", {"tuntap", "add", "dev", tap, "mode", "tap"}); !st) return st;
  } else if (!c_.is_tap(tap)) {
    return base::Fail(permanent::Errorf(
        "link {} exists but is not a TAP device — name collision or stale interface; remove it or "
        "rename the VM",
        tap));
  }
  if (auto st = Best(run_, ctx, "ip", {"link", "set", tap, "master", bridge}); !st) return st;
  return Best(run_, ctx, "ip", {"link", "set", tap, "up"});
}

base::Status Net::CreateTap(const base::Context& ctx, const std::string& vm_id, const std::string& ip,
                            const std::string& network) {
  // Checked before the first command, so a refusal leaves neither a tap nor a reservation behind.
  // With an empty name the VM gets only the tap on kBridge.
  if (!network.empty() && !networks_.contains(network)) {
    return base::Fail(permanent::Errorf(
        "VM wants network {} but this agent is not configured with it; restart the agent with "
        "--host-network {}=<bridge> (its NIC is never silently dropped)",
        base::Quote(network), network));
  }
  if (auto st = EnsureTap(ctx, TapName(vm_id), kBridge); !st) return st;
  AddReservation(vm_id, ip);
  if (!network.empty()) return CreateNamedTap(ctx, vm_id, network);
  return {};
}

base::Status Net::DeleteTap(const base::Context& ctx, const std::string& vm_id) {
  // Declared outside the locked block so that the reader is joined with mu_ free; a callback
  // waiting for the lock would otherwise block the join for good.
  std::unique_ptr<netsnoop::Snooper> snooper;
  {
    std::lock_guard lk(mu_);
    if (auto it = attached_.find(vm_id); it != attached_.end()) {
      if (it->second.stop_snoop) it->second.stop_snoop->Cancel();
      snooper = std::move(it->second.snooper);
      attached_.erase(it);
    }
  }
  snooper.reset();  // waits for the reader, whose callbacks take mu_
  ReapFinished();
  if (auto mac = dhcp::ParseMAC(state::MAC(vm_id))) dhcp_->RemoveReservation(*mac);
  auto first = DeleteLink(run_, ctx, TapName(vm_id));
  // Runs even if the first delete failed, so one stuck link does not keep the other.
  auto second = DeleteLink(run_, ctx, NetTapName(vm_id));
  if (first && second) return {};
  if (!first && !second) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}\n{}", first.error().Text(), second.error().Text()), first.error()));
  }
  // Exactly one delete failed here, and its status is the one returned.
  return first ? second : first;
}

}  // namespace tarno::agent::netenv
