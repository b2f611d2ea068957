/*
 * Builds the gate's look-up, dial and audit functions over in-memory tables, and runs a gate on
 * loopback with them. One mutex guards the tables, the event list and the dial count, because the
 * gate calls these functions from several threads at once. The functions read the tables at call
 * time, so a change made while the gate is serving applies from the next look-up.
 */
#include "internal/server/sshgate/gate_testutil.h"

#include <cstdio>
#include <cstdlib>

namespace tarno::server::sshgate::testutil {

World::World() = default;

void World::AddCA(const sshkey::PublicKey& ca, const std::string& tenant) {
  std::lock_guard lk(mu_);
  cas_[sshkey::AuthorizedKeyLine(ca)] = tenant;
}

void World::RemoveCA(const sshkey::PublicKey& ca) {
  std::lock_guard lk(mu_);
  cas_.erase(sshkey::AuthorizedKeyLine(ca));
}

void World::AddVM(const std::string& tenant, const std::string& name, VMRef ref,
                  bool authorized) {
  std::lock_guard lk(mu_);
  // Reads ref.vm_id before the next line moves ref away. Grants are keyed by VM id, not name:
  // "web" with id "vm-web" under "acme" is stored as "acme/vm-web".
  if (authorized) authorized_vms_.insert(tenant + "/" + ref.vm_id);
  vms_[{tenant, name}] = std::move(ref);
}

void World::Revoke(const std::string& tenant, uint64_t serial) {
  std::lock_guard lk(mu_);
  revoked_.insert({tenant, serial});
}

void World::SetOffline(const std::string& host_id) {
  std::lock_guard lk(mu_);
  offline_.insert(host_id);
}

// The functions capture this, so the World must outlive every gate built from them.
Deps World::MakeDeps(sshkey::Signer host_key) {
  Deps d;
  d.host_key = std::move(host_key);
  d.user_cas = [this](const sshkey::PublicKey& ca) -> std::optional<std::string> {
    std::lock_guard lk(mu_);
    auto it = cas_.find(sshkey::AuthorizedKeyLine(ca));
    if (it == cas_.end()) return std::nullopt;
    return it->second;
  };
  d.resolve = [this](std::string_view tenant, std::string_view name) -> std::optional<VMRef> {
    std::lock_guard lk(mu_);
    auto it = vms_.find({std::string(tenant), std::string(name)});
    if (it == vms_.end()) return std::nullopt;
    return it->second;
  };
  d.authorize = [this](std::string_view tenant, std::string_view vm_id) {
    std::lock_guard lk(mu_);
    return authorized_vms_.contains(std::string(tenant) + "/" + std::string(vm_id));
  };
  d.is_revoked = [this](std::string_view tenant, uint64_t serial) {
    std::lock_guard lk(mu_);
    return revoked_.contains({std::string(tenant), serial});
  };
  d.dial = [this](const base::Context&, std::string_view host_id, std::string_view,
                  uint32_t) -> base::Result<std::unique_ptr<Tunnel>> {
    {
      // The lock ends before the connect below, so a slow dial does not hold up look-ups or audit
      // on other threads.
      std::lock_guard lk(mu_);
      if (offline_.contains(std::string(host_id))) return base::Fail("agent offline");
      ++dials_;
    }
    auto sock = sshserver::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                                echo_.Addr());
    if (!sock) return base::Fail(sock.error());
    return std::make_unique<SocketTunnel>(std::move(*sock));
  };
  d.audit = [this](std::string_view tenant, std::string_view action,
                   const std::map<std::string, std::string>& detail) {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(tenant), std::string(action), detail});
    cv_.notify_all();
  };
  return d;
}

std::vector<AuditEvent> World::WaitEvents(size_t n) {
  std::unique_lock lk(mu_);
  // A time-out is not reported: the caller gets whatever was recorded, possibly fewer or more than
  // n, and must check the size.
  cv_.wait_for(lk, std::chrono::seconds(30), [&] { return events_.size() >= n; });
  return events_;
}

std::vector<AuditEvent> World::Events() {
  std::lock_guard lk(mu_);
  return events_;
}

int World::Dials() {
  std::lock_guard lk(mu_);
  return dials_;
}

GateServer::GateServer(Deps deps, Options opts) {
  auto g = Gate::New(std::move(deps), opts);
  if (!g) {
    std::fprintf(stderr, "gate_testutil: %s\n", g.error().Text().c_str());
    std::abort();
  }
  gate_ = std::move(*g);
  // Port 0 lets the system pick a free port; Addr() below gives the one chosen.
  auto ln = sshserver::Listener::Listen("127.0.0.1:0");
  if (!ln) {
    std::fprintf(stderr, "gate_testutil: %s\n", ln.error().Text().c_str());
    std::abort();
  }
  ln_ = std::make_unique<sshserver::Listener>(std::move(*ln));
  addr_ = ln_->Addr();
  // Started last, since the thread uses gate_ and ln_ at once.
  serve_ = std::thread([this] { (void)gate_->Serve(*ln_); });
}

GateServer::~GateServer() {
  // Close makes Serve return, without which the join would hang. Only then may the gate go, as the
  // serving thread uses it.
  gate_->Close();
  serve_.join();
  gate_.reset();
}

}  // namespace tarno::server::sshgate::testutil
