// Host networking of the agent: the guest bridge "tarno0" with its gateway address, IPv4
// forwarding and the masquerade rule; each VM's tap on it and its DHCP reservation; and the
// named host networks, where a VM's second tap joins a bridge that the host's operator runs
// and an address snooper learns the address the operator's DHCP service grants it.
//
// Every change to the host is an outside command (ip, sysctl, nft) run through the injected
// exec::Runner, never a shell. The host state that Net makes outlives the agent: nothing is
// removed at shutdown, every start brings the bridge back into shape (EnsureBridge) and every
// VM boot its taps (CreateTap), each command safe to repeat. Net builds and owns the DHCP
// server of the bridge; its reservations are in memory and are replayed from the VM records
// at start (AddReservation, AdoptNetwork) before StartDHCP.
//
// Start-up order: New, VerifyNetworks, CheckUplinkCollision, EnsureBridge, the replay,
// StartDHCP, all on the start-up thread before any VM work.
//
// Thread-safety: after start-up every method may be called from any VM's worker at once.
// `mu_` guards the named-network attachments and is never held while a command runs or a
// snooper is started or stopped; the DHCP server's own lock gives two simultaneous
// reservations different addresses. Net owns the snoopers and stops them when destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/dhcp/server.h"
#include "internal/agent/exec/exec.h"
#include "internal/agent/ipalloc/ipalloc.h"
#include "internal/agent/netsnoop/netsnoop.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::agent::netenv {

inline constexpr char kBridge[] = "tarno0";

// The DNS servers handed to guests, in this order.
inline const std::vector<ipalloc::IPv4> kGuestDNS = {{1, 1, 1, 1}, {9, 9, 9, 9}};

// An address of a host interface: 4 bytes, or 16 for IPv6; mask of the same length.
struct IfaceAddr {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
};

struct Iface {
  std::string Name;
  std::vector<IfaceAddr> Addrs;
};

// Starts an address snooper on a tap (netsnoop::Listen).
using ListenFunc = std::function<base::Result<std::unique_ptr<netsnoop::Snooper>>(
    const base::Context& ctx, const std::string& ifname, const dhcp::HardwareAddr& mac,
    netsnoop::Found found, netsnoop::Ended ended)>;

// What Net asks of the host besides commands; tests replace them.
struct Collaborators {
  std::function<bool(const std::string& link)> is_tap;                 // SysfsIsTap
  std::function<base::Result<std::vector<Iface>>()> ifaces;           // HostIfaces
  std::function<bool(const std::string& name)> is_bridge;            // SysfsIsBridge
  ListenFunc listen;                                                  // netsnoop::Listen
};
Collaborators DefaultCollaborators();

class Net {
 public:
  // `cidr` is the guest prefix as configured (host bits allowed); `networks` maps each named
  // host network to its bridge. Errors: the prefix parser's, and "bridge CIDR must be IPv4,
  // got <cidr>" for another family (the IPv4-mapped form too).
  static base::Result<std::unique_ptr<Net>> New(exec::Runner run, std::string cidr,
                                                std::map<std::string, std::string> networks,
                                                Collaborators c = DefaultCollaborators());
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // The bridge's address, network + 1, dotted.
  std::string Gateway() const;

  // Refuses a host whose own interfaces (but "tarno0") hold an IPv4 address inside the guest
  // prefix: the bridge would make that address local and the host would stop answering it.
  // An interface list that cannot be read is logged and passed.
  base::Status CheckUplinkCollision();

  // Makes "tarno0" exist, carry the gateway and be up, turns on IPv4 forwarding and leaves
  // exactly one masquerade rule for traffic from the guest network to anywhere else; with
  // named networks, also the filter that drops DHCP replies guests send into a bridge.
  base::Status EnsureBridge(const base::Context& ctx);

  // Start-up replay: pins `ip` to the VM's primary MAC; text that is no IPv4 address is
  // ignored.
  void AddReservation(const std::string& vm_id, const std::string& ip);
  base::Status StartDHCP(const base::Context& ctx);

  // The Network interface of the VM driver.
  std::string Address(const std::string& vm_id) const;
  base::Status CreateTap(const base::Context& ctx, const std::string& vm_id, const std::string& ip,
                         const std::string& network);
  base::Status DeleteTap(const base::Context& ctx, const std::string& vm_id);
  std::string NetTapName(const std::string& vm_id) const;
  std::string NetworkAddress(const std::string& vm_id) const;
  base::Result<std::string> ReserveIP(const std::string& vm_id);
  std::string TapName(const std::string& vm_id) const;

  // Named host networks.
  // Every configured bridge exists; else "--host-network <net>=<br>: <br> is not an existing
  // bridge on this host; ...".
  base::Status VerifyNetworks() const;
  // Start-up replay for a VM on a named network: keeps `ip` as its learned address and, when
  // its tap still exists, watches it again. Never fails.
  void AdoptNetwork(const std::string& vm_id, const std::string& network, const std::string& ip);

 private:
  struct Attachment {
    std::string discovered;                      // last learned address, "" until one is known
    std::optional<base::Context> stop_snoop;     // set while a snooper starts or runs
    std::unique_ptr<netsnoop::Snooper> snooper;  // the running snooper, once started
    uint64_t generation = 0;                     // which start stop_snoop belongs to
  };

  Net(exec::Runner run, ipalloc::Prefix cidr, std::string cidr_text,
      std::map<std::string, std::string> networks, Collaborators c);

  base::Status BlockGuestDHCP(const base::Context& ctx);
  base::Status CreateNamedTap(const base::Context& ctx, const std::string& vm_id,
                              const std::string& network);
  base::Status StartSnoop(const std::string& vm_id, const std::string& tap);
  void NoteDiscovered(const std::string& vm_id, const std::string& ip);
  void SnoopEnded(const std::string& vm_id, const std::string& tap, uint64_t generation,
                  const base::Error& err);
  // Destroys snoopers that ended on their own; never called with mu_ held.
  void ReapFinished();
  base::Status EnsureTap(const base::Context& ctx, const std::string& tap, const std::string& bridge);

  const exec::Runner run_;
  const ipalloc::Prefix cidr_;
  const Collaborators c_;
  const std::map<std::string, std::string> networks_;
  std::unique_ptr<dhcp::Server> dhcp_;

  mutable std::mutex mu_;
  std::map<std::string, Attachment> attached_;
  std::vector<std::unique_ptr<netsnoop::Snooper>> finished_;
  uint64_t next_generation_ = 0;
};

// The tap names of a VM: the prefix and the first 8 characters of the id (all of a shorter
// one): "vmt-" for the primary card, "vml-" for the named-network card.
std::string TapNameFor(const std::string& prefix, const std::string& vm_id);

// Whether /sys/class/net/<name> is a TAP device: bit 0x2 of its "tun_flags" (hexadecimal,
// "0x" optional). Unreadable or unparsable: no. SysfsIsTapAt reads below `root`.
bool SysfsIsTapAt(const std::string& root, const std::string& name);
bool SysfsIsTap(const std::string& name);
// Whether /sys/class/net/<name>/bridge is a directory.
bool SysfsIsBridgeAt(const std::string& root, const std::string& name);
bool SysfsIsBridge(const std::string& name);

// The host's interfaces in the system's order, each with its IPv4 and IPv6 addresses.
base::Result<std::vector<Iface>> HostIfaces();

}  // namespace tarno::agent::netenv
