// The capacity ledger (what this host has committed to each VM, against the operator's
// caps) and the create slots (how many VMs are in the heavy part of a create at once).
#include <fmt/format.h>

#include "internal/agent/reconcile/engine.h"
#include "internal/agent/reconcile/slots.h"

namespace tarno::agent::reconcile {

void Engine::SeedLedger(const std::map<std::string, state::Record>& records) {
  std::lock_guard l(mu_);
  for (const auto& [id, rec] : records) {
    if (!rec.QuarantinedAt) committed_[id] = rec.Spec;
  }
}

std::string Engine::admit(const std::string& vmID, const state::VMSpec& spec) {
  // Check and insertion under one holding, so two VMs cannot both take the last capacity.
  std::lock_guard l(mu_);
  std::string refusal = quotaCheckLocked(vmID, spec);
  if (refusal.empty()) committed_[vmID] = spec;
  return refusal;
}

std::string Engine::quotaCheckLocked(const std::string& vmID, const state::VMSpec& spec) const {
  int64_t vcpus = spec.VCPUs, mem = spec.MemMB, disk = spec.DiskGB;
  for (const auto& [id, s] : committed_) {
    if (id == vmID) continue;  // a VM admitted again counts with its new size only
    vcpus += s.VCPUs;
    mem += s.MemMB;
    disk += s.DiskGB;
  }
  if (cfg_.MaxVCPUs > 0 && vcpus > cfg_.MaxVCPUs) {
    return fmt::format("host capacity limit reached: needs {} vcpus, host cap {}", vcpus,
                       cfg_.MaxVCPUs);
  }
  if (cfg_.MaxMemMB > 0 && mem > cfg_.MaxMemMB) {
    return fmt::format("host capacity limit reached: needs {} MB memory, host cap {}", mem,
                       cfg_.MaxMemMB);
  }
  if (cfg_.MaxDiskGB > 0 && disk > cfg_.MaxDiskGB) {
    return fmt::format("host capacity limit reached: needs {} GB disk, host cap {}", disk,
                       cfg_.MaxDiskGB);
  }
  return "";
}

void Engine::note(const std::string& vmID, const state::VMSpec& spec) {
  std::lock_guard l(mu_);
  committed_[vmID] = spec;
}

void Engine::releaseCompute(const std::string& vmID) {
  std::lock_guard l(mu_);
  committed_.erase(vmID);
}

base::Result<std::function<void()>> Engine::acquireCreateSlot(const base::Context& ctx) {
  if (!createSlots_) return std::function<void()>([] {});
  if (auto st = createSlots_->Acquire(ctx); !st) return base::Fail(st.error());
  return std::function<void()>([slots = createSlots_.get()] { slots->Release(); });
}

}  // namespace tarno::agent::reconcile
