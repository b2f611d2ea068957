/*
 * Builds Net around a parsed guest prefix and a DHCP server, and tears it down without touching
 * the host's links. A VM's primary address is not stored here: the reservation calls derive the
 * MAC from the VM id and use it as the key into the DHCP server, whether they pin, pick or look up
 * an address. Teardown cancels the snoopers and waits for their threads outside the lock those
 * threads need.
 */
#include "internal/agent/netenv/net.h"

#include <chrono>

#include "internal/agent/dhcp/message.h"
#include "internal/agent/state/state.h"

namespace tarno::agent::netenv {

Collaborators DefaultCollaborators() {
  return Collaborators{
      .is_tap = SysfsIsTap,
      .ifaces = HostIfaces,
      .is_bridge = SysfsIsBridge,
      .listen = netsnoop::Listen,
  };
}

// The prefix is parsed before anything is built, so a bad one yields an error and no Net. The
// constructor is private, which rules out std::make_unique.
base::Result<std::unique_ptr<Net>> Net::New(exec::Runner run, std::string cidr,
                                            std::map<std::string, std::string> networks,
                                            Collaborators c) {
  auto prefix = ipalloc::ParsePrefix(cidr);
  if (!prefix) return base::Fail(prefix.error());
  return std::unique_ptr<Net>(
      new Net(std::move(run), *prefix, std::move(cidr), std::move(networks), std::move(c)));
}

Net::Net(exec::Runner run, ipalloc::Prefix cidr, std::string cidr_text,
         std::map<std::string, std::string> networks, Collaborators c)
    : run_(std::move(run)),
      cidr_(cidr),
      c_(std::move(c)),
      networks_(std::move(networks)),
      dhcp_(std::make_unique<dhcp::Server>(kBridge, std::move(cidr_text), cidr.Gateway(), cidr.Mask(),
                                           kGuestDNS, std::chrono::hours(12))) {}

// Snoopers are moved out under the lock but destroyed after it is released; joining them while
// holding it would deadlock with NoteDiscovered or SnoopEnded.
Net::~Net() {
  std::vector<std::unique_ptr<netsnoop::Snooper>> stopping;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, a] : attached_) {
      if (a.stop_snoop) a.stop_snoop->Cancel();
      if (a.snooper) stopping.push_back(std::move(a.snooper));
    }
  }
  stopping.clear();  // joins the readers, whose callbacks take mu_
  // Snoopers that had ended earlier are no longer in attached_ but parked in finished_.
  ReapFinished();
}

std::string Net::Gateway() const { return ipalloc::Format(cidr_.Gateway()); }

// With "vmt-" the id "0123456789abcdef" gives "vmt-01234567": 12 characters, within Linux's limit
// of 15 for interface names.
std::string TapNameFor(const std::string& prefix, const std::string& vm_id) {
  return prefix + vm_id.substr(0, 8);
}
std::string Net::TapName(const std::string& vm_id) const { return TapNameFor("vmt-", vm_id); }
std::string Net::NetTapName(const std::string& vm_id) const { return TapNameFor("vml-", vm_id); }

void Net::AddReservation(const std::string& vm_id, const std::string& ip) {
  auto addr = ipalloc::ParseIPv4(ip);
  auto mac = dhcp::ParseMAC(state::MAC(vm_id));
  // A record that does not parse is skipped without an error, so it cannot stop the replay.
  if (!addr || !mac) return;
  dhcp_->SetReservation(*mac, *addr);
}

base::Status Net::StartDHCP(const base::Context& ctx) { return dhcp_->Start(ctx); }

base::Result<std::string> Net::ReserveIP(const std::string& vm_id) {
  auto mac = dhcp::ParseMAC(state::MAC(vm_id));
  if (!mac) return base::Failf("VM {} has no MAC", vm_id);
  auto ip = dhcp_->Reserve(*mac);
  if (!ip) return base::Fail(ip.error());
  return ipalloc::Format(*ip);
}

// Only looks up and never reserves; an empty string means that no address is known.
std::string Net::Address(const std::string& vm_id) const {
  auto mac = dhcp::ParseMAC(state::MAC(vm_id));
  if (!mac) return "";
  auto ip = dhcp_->Lookup(*mac);
  return ip ? ipalloc::Format(*ip) : "";
}

}  // namespace tarno::agent::netenv
