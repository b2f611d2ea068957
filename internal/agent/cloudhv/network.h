// What the VM driver needs of host networking and of the serial pumps. Declared here, where
// the driver uses them; host networking (package netenv) and the serial pump manager
// (package serialpump) implement them.
//
// Thread-safety: implementations are called for different VMs from different workers at
// once and keep their own state consistent.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::agent::cloudhv {

class Network {
 public:
  virtual ~Network() = default;

  // The IPv4 address the host's DHCP service holds reserved for the VM's primary card; ""
  // when none.
  virtual std::string Address(const std::string& vmID) = 0;
  // Makes sure the VM's primary tap (TapName) exists, is attached to the NAT bridge and is
  // up, and that `ip` is reserved for the VM's primary MAC (state::MAC); with a non-empty
  // `network`, also the second tap (NetTapName) on that named network's bridge. An existing
  // tap is reused. A network the agent does not serve is a permanent error.
  virtual base::Status CreateTap(const base::Context& ctx, const std::string& vmID,
                                 const std::string& ip, const std::string& network) = 0;
  // Removes both taps (a missing one is no error), the DHCP reservation and any watch on
  // the second card.
  virtual base::Status DeleteTap(const base::Context& ctx, const std::string& vmID) = 0;
  // "vml-" and the first 8 characters of the VM id.
  virtual std::string NetTapName(const std::string& vmID) = 0;
  // The address learned for the VM's second card; "" when none.
  virtual std::string NetworkAddress(const std::string& vmID) = 0;
  // The address reserved for the VM's primary MAC, reserving the guest subnet's first free
  // one when there is none yet.
  virtual base::Result<std::string> ReserveIP(const std::string& vmID) = 0;
  // "vmt-" and the first 8 characters of the VM id.
  virtual std::string TapName(const std::string& vmID) = 0;
};

class PumpHooks {
 public:
  virtual ~PumpHooks() = default;

  // Starts the VM's serial pump, or makes the existing one dial the serial socket again
  // at once.
  virtual void Ensure(const std::string& vmID) = 0;
  // Stops and forgets the VM's pump; nothing when it has none.
  virtual void Stop(const std::string& vmID) = 0;
};

}  // namespace tarno::agent::cloudhv
