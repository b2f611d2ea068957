/*
 * Passes events from many callers to one thread that writes them to the store. The lock covers the
 * queue and the stop flag and is released before the store is called, so a slow append does not
 * hold up Enqueue.
 */
#include "internal/server/boot/gate_audit.h"

#include <nlohmann/json.hpp>

namespace tarno::server::boot {

// writer_ is declared last, so the queue, lock and flag exist before the thread uses them.
GateAudit::GateAudit(GateStore& st, base::Logger& log, size_t capacity)
    : st_(st), log_(log), capacity_(capacity), writer_([this] { Write(); }) {}

GateAudit::~GateAudit() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

sshgate::Audit GateAudit::Func() {
  return [this](std::string_view tenant, std::string_view action,
                const std::map<std::string, std::string>& detail) {
    // The views are copied, since the event outlives the call.
    Enqueue(Event{tenant.empty() ? "system" : std::string(tenant), std::string(action), detail});
  };
}

void GateAudit::Enqueue(Event e) {
  {
    std::lock_guard lk(mu_);
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(e));
      cv_.notify_one();
      return;
    }
  }
  const uint64_t n = dropped_.fetch_add(1) + 1;
  if (n == 1 || n % 256 == 0) {
    log_.Warn("gate audit queue full; events dropped", {{"dropped_total", n}});
  }
}

void GateAudit::Write() {
  for (;;) {
    Event e;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      // Checked before the queue, so events still waiting at a stop are not written.
      if (stopping_) return;
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    // std::map keeps the keys sorted; peers' texts may hold any bytes.
    const std::string detail = nlohmann::json(e.detail).dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto st = st_.AppendAudit(e.tenant, e.action, detail); !st) {
      log_.Warn("gate audit append failed", {{"action", e.action}, {"err", st.error()}});
    }
  }
}

}  // namespace tarno::server::boot
