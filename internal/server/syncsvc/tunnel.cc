// Tunnels to guests over a host's live connection, and agent upgrade offers.
#include "internal/pb/pb.h"
#include "internal/server/syncsvc/syncsvc.h"
#include "internal/transport/framing.h"

namespace tarno::server::syncsvc {

// Performs the handshake shared by OpenConsole and OpenTCP: one request out and one reply in, on a
// fresh stream of the host's live connection. `label` only shapes the error texts. Once the stream
// exists, every failure closes it before returning, so the caller gets either a tunnel ready for
// bytes or an error with nothing left to close.
base::Result<std::unique_ptr<ConsoleStream>> Service::OpenStream(const base::Context& ctx,
                                                                 std::string_view host_id,
                                                                 std::string_view label,
                                                                 const pb::ServerMessage& open,
                                                                 const AnswerCheck& check) {
  std::shared_ptr<transport::Connection> conn;
  {
    // The lock covers just the lookup. Copying the shared_ptr keeps the connection object alive if
    // its map entry goes away meanwhile, and the network round trip below holds up no one else who
    // needs conns_.
    std::lock_guard lk(console_mu_);
    if (auto it = conns_.find(host_id); it != conns_.end()) conn = it->second;
  }
  if (!conn) return base::Fail(ErrAgentOffline);

  auto s = conn->OpenStream(ctx);
  if (!s) return base::Failw(s.error(), "open {} stream", label);
  auto stream = std::make_unique<ConsoleStream>(*s);
  (*s)->SetDeadline(std::chrono::steady_clock::now() + handshake_timeout_);
  // One deadline spans both this write and the reply, so an agent that accepts the stream but
  // stays silent fails the call after handshake_timeout_. Opening the stream came before it and
  // was governed by `ctx` instead.
  if (auto st = transport::WriteMsg(**s, open); !st) {
    stream->Close();
    return base::Failw(st.error(), "{} open", label);
  }
  pb::AgentMessage reply;
  if (auto st = transport::ReadMsg(**s, reply, transport::DefaultMaxFrame); !st) {
    stream->Close();
    return base::Failw(st.error(), "{} reply", label);
  }
  bool ok = false;
  std::string refusal;
  // `check` returns false when the reply is of another kind, and only after true do `ok` and
  // `refusal` carry the agent's verdict. A wrong kind is thus refused even if that message itself
  // says ok.
  if (!check(reply, ok, refusal)) {
    stream->Close();
    return base::Failf("{} refused: unexpected reply", label);
  }
  if (!ok) {
    stream->Close();
    return base::Failf("{} refused: {}", label, refusal);
  }
  (*s)->SetDeadline(std::nullopt);
  // The handshake deadline has been lifted by now; left in place, it would cut off a working
  // tunnel handshake_timeout_ after it was opened.
  return stream;
}

base::Result<std::unique_ptr<ConsoleStream>> Service::OpenConsole(const base::Context& ctx,
                                                                  std::string_view host_id,
                                                                  std::string_view vm_id) {
  pb::ServerMessage open;
  open.mutable_console_open()->set_vm_id(std::string(vm_id));
  return OpenStream(ctx, host_id, "console", open,
                    [](const pb::AgentMessage& reply, bool& ok, std::string& error) {
                      if (!reply.has_console_opened()) return false;
                      ok = reply.console_opened().ok();
                      error = reply.console_opened().error();
                      return true;
                    });
}

base::Result<std::unique_ptr<ConsoleStream>> Service::OpenTCP(const base::Context& ctx,
                                                              std::string_view host_id,
                                                              std::string_view vm_id,
                                                              uint32_t port) {
  pb::ServerMessage open;
  open.mutable_tcp_open()->set_vm_id(std::string(vm_id));
  open.mutable_tcp_open()->set_port(port);
  return OpenStream(ctx, host_id, "tcp", open,
                    [](const pb::AgentMessage& reply, bool& ok, std::string& error) {
                      if (!reply.has_tcp_opened()) return false;
                      ok = reply.tcp_opened().ok();
                      error = reply.tcp_opened().error();
                      return true;
                    });
}

void Service::OfferAgentUpgrade(std::string_view host_id, std::string_view version,
                                std::string_view url, std::string_view sha256) {
  std::lock_guard lk(offers_mu_);
  // A newer offer replaces the host's earlier one entirely and takes a new offered_at, so the age
  // restarts from zero.
  offers_.insert_or_assign(std::string(host_id), Offer{std::string(version), std::string(url),
                                                       std::string(sha256), clock_.Now()});
}

// Without an offer the result is a default PendingUpgrade. Otherwise the age is computed at the
// time of the call from the same clock that stamped the offer.
PendingUpgrade Service::PendingAgentUpgrade(std::string_view host_id) const {
  std::lock_guard lk(offers_mu_);
  auto it = offers_.find(host_id);
  if (it == offers_.end()) return {};
  return PendingUpgrade{it->second.version, clock_.Now() - it->second.offered_at, true};
}

void Service::ClearAgentUpgrade(std::string_view host_id) {
  std::lock_guard lk(offers_mu_);
  if (auto it = offers_.find(host_id); it != offers_.end()) offers_.erase(it);
}

// Copies the offer and leaves it in the map, so later snapshots for the host repeat it until
// ClearOfferIfDone or ClearAgentUpgrade removes it. A host without an offer gets its snapshot back
// untouched.
void Service::OfferFor(std::string_view host_id, pb::Snapshot& snap) const {
  std::lock_guard lk(offers_mu_);
  auto it = offers_.find(host_id);
  if (it == offers_.end()) return;
  pb::AgentUpgrade& up = *snap.mutable_agent_upgrade();
  up.set_version(it->second.version);
  up.set_url(it->second.url);
  up.set_sha256(it->second.sha256);
}

// The versions are compared as exact strings: an offer of "v0.2.0" survives a report of "0.2.0" or
// of any other version.
void Service::ClearOfferIfDone(std::string_view host_id, std::string_view reported_version) {
  std::lock_guard lk(offers_mu_);
  if (auto it = offers_.find(host_id);
      it != offers_.end() && it->second.version == reported_version) {
    offers_.erase(it);
  }
}

}  // namespace tarno::server::syncsvc
