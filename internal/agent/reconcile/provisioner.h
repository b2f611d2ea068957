// The VM driver as the reconcile engine drives it.
//
// The engine turns each VM's desired state into calls on one Provisioner (the
// cloud-hypervisor driver, package cloudhv). Every context is that of the VM's pass, with
// the pass's time limit.
//
// Thread-safety: the engine calls the Provisioner for one VM only from that VM's worker, so
// calls for one VM never overlap, while calls for different VMs run at the same time.
#pragma once

#include <string>

#include "internal/agent/state/state.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::agent::reconcile {

class Provisioner {
 public:
  virtual ~Provisioner() = default;

  // The VM's IPv4 address on the host bridge; "" while none is known.
  virtual std::string Address(const std::string& vmID) = 0;
  // Starts the VM with `spec`; after success Running answers true.
  virtual base::Status Boot(const base::Context& ctx, const std::string& vmID,
                            const state::VMSpec& spec) = 0;
  // Stops the VM for good and frees its host resources; the engine deletes the VM's
  // directory only after success.
  virtual base::Status Destroy(const base::Context& ctx, const std::string& vmID) = 0;
  // A short reason from the hypervisor's log; "" when none.
  virtual std::string FailureReason(const std::string& vmID) = 0;
  // The address learned for the VM's second card on a named network; "" when none.
  virtual std::string NetworkAddress(const std::string& vmID) = 0;
  // Checks before a create attempt.
  virtual base::Status Preflight(const base::Context& ctx) = 0;
  // Builds the VM's root disk from the raw base image at `basePath`; an error may carry the
  // permanent mark (package permanent).
  virtual base::Status PrepareRootDisk(const base::Context& ctx, const state::VMSpec& spec,
                                       const std::string& basePath) = 0;
  // True only while the VM's hypervisor of this host boot is alive.
  virtual bool Running(const std::string& vmID) = 0;
  // Asks the guest to power off and returns without waiting.
  virtual base::Status Shutdown(const base::Context& ctx, const std::string& vmID) = 0;
};

}  // namespace tarno::agent::reconcile
