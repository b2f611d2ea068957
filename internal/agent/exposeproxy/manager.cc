/*
 * Brings the bound sockets in line with a desired list: Converge first closes records the list no
 * longer names, then creates, rebinds or keeps one per listed id and reports a status for each
 * entry. mu_ serialises Converge and StopAll; each record's own mu guards its socket pointers and
 * reason, which the accept loop also touches. A failed bind leaves the record unbound in live_, so
 * the next Converge tries again.
 */
#include <unordered_set>

#include <fmt/format.h>

#include "internal/agent/exposeproxy/internal.h"

namespace tarno::agent::exposeproxy {

using detail::Datagram;
using detail::Exposure;
using detail::Listener;

// The id is left out, as live_ is keyed by it already. A change in any of these four parts makes
// Converge rebind, even "" to "tcp", which both bind TCP.
std::string SpecKey(const pb::ExposureSpec& spec) {
  return fmt::format("{}/{}/{}/{}", spec.vm_id(), spec.guest_port(), spec.host_port(), spec.protocol());
}

namespace {

pb::ExposureStatus StatusOf(Exposure& e, const char* state) {
  pb::ExposureStatus st;
  st.set_id(e.id);
  st.set_state(state);
  std::shared_ptr<Datagram> pc;
  {
    std::lock_guard lk(e.mu);
    st.set_reason(e.reason);
    pc = e.pc;
  }
  auto* s = st.mutable_sessions();
  // Without a Datagram this is the record's TCP counter, which still includes connections accepted
  // before a rebind.
  s->set_active(pc ? pc->SessionCount() : e.counters->conns.load());
  s->set_refused(e.counters->refused.load());
  s->set_dropped(e.counters->dropped.load());
  return st;
}

}  // namespace

Manager::Manager(AddrLookup addr, Options opts)
    : engine_(std::make_unique<detail::Engine>(std::move(addr), std::move(opts))) {}

// Listeners hold a reference to the engine, so they are closed while it still exists.
Manager::~Manager() {
  StopAll();
  engine_.reset();
}

std::vector<pb::ExposureStatus> Manager::Converge(const std::vector<pb::ExposureSpec>& desired) {
  std::lock_guard lk(mu_);
  std::unordered_set<std::string> wanted;
  for (const auto& spec : desired) wanted.insert(spec.id());
  for (auto it = live_.begin(); it != live_.end();) {
    if (wanted.count(it->first) == 0) {
      CloseExposure(*it->second);
      it = live_.erase(it);
    } else {
      ++it;
    }
  }

  std::vector<pb::ExposureStatus> out;
  out.reserve(desired.size());
  for (const auto& spec : desired) {
    const std::string key = SpecKey(spec);
    auto& slot = live_[spec.id()];
    if (!slot) {
      slot = std::make_shared<Exposure>(spec.id(), key);
    } else if (slot->key != key) {
      // The VM, a port or the protocol changed: the same record (and counters), bound anew.
      CloseExposure(*slot);
      slot->key = key;
      std::lock_guard elk(slot->mu);
      slot->reason.clear();
    }
    const std::shared_ptr<Exposure> e = slot;
    if (!e->Bound()) {
      if (auto st = Bind(e, spec); !st) {
        {
          std::lock_guard elk(e->mu);
          e->reason = st.error().Text();
        }
        out.push_back(StatusOf(*e, "failed"));
        continue;
      }
    }
    std::shared_ptr<Datagram> pc;
    {
      std::lock_guard elk(e->mu);
      pc = e->pc;
    }
    if (pc) {
      // The VM's address is not part of the key, so a move is looked for at each call.
      pc->EvictMoved(engine_->Addr(spec.vm_id()));
    }
    out.push_back(StatusOf(*e, "active"));
  }
  return out;
}

void Manager::StopAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, e] : live_) CloseExposure(*e);
  live_.clear();
}

void Manager::CloseExposure(Exposure& e) {
  std::shared_ptr<Listener> ln;
  std::shared_ptr<Datagram> pc;
  {
    std::lock_guard lk(e.mu);
    ln = std::move(e.ln);
    pc = std::move(e.pc);
    e.ln.reset();
    e.pc.reset();
  }
  // Closed outside e.mu: the listener closes on its strand, where handlers take the same lock.
  if (ln) ln->Close();
  if (pc) pc->Close();
}

base::Status Manager::Bind(const std::shared_ptr<Exposure>& e, const pb::ExposureSpec& spec) {
  detail::Target t{spec.id(), spec.vm_id(), spec.guest_port(), e, e->counters};
  if (spec.protocol() == "udp") {
    auto fd = detail::ListenUDP(spec.host_port());
    if (!fd) return base::Fail(fd.error());
    auto pc = std::make_shared<Datagram>(*engine_, std::move(t));
    if (auto st = pc->Adopt(*fd); !st) return st;
    {
      std::lock_guard lk(e->mu);
      e->pc = pc;
      e->reason.clear();
    }
    pc->Start();
    return {};
  }
  int family = 0;
  std::string addr_text;
  auto fd = detail::ListenTCP(spec.host_port(), engine_->opts(), &family, &addr_text);
  if (!fd) return base::Fail(fd.error());
  auto ln = std::make_shared<Listener>(*engine_, std::move(t), addr_text);
  if (auto st = ln->Adopt(*fd, family); !st) return st;
  {
    std::lock_guard lk(e->mu);
    // Published before Start, because the accept loop touches the record only while e->ln points
    // to it.
    e->ln = ln;
    e->reason.clear();
  }
  ln->Start();
  return {};
}

}  // namespace tarno::agent::exposeproxy
