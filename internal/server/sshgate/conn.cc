// One connection: the handshake under its grace, the login's audit, and its channels, each
// direct-tcpip request vetted on a thread of its own and, once allowed, copied both ways.
#include <string>
#include <thread>
#include <vector>

#include "internal/server/sshgate/state.h"

namespace tarno::server::sshgate {

namespace {

using sshserver::OpenFailure;
using Detail = std::map<std::string, std::string>;

constexpr size_t kCopyBuffer = 32 * 1024;

class ConnHandler : public sshserver::ChannelHandler {
 public:
  ConnHandler(std::shared_ptr<Gate::State> st, std::string tenant, std::string remote)
      : st_(std::move(st)), tenant_(std::move(tenant)), remote_(std::move(remote)) {}

  void OnChannelOpen(std::unique_ptr<sshserver::NewChannel> ch) override {
    if (ch->Type() != "direct-tcpip") {
      ch->Reject(OpenFailure::kUnknownChannelType, "only direct-tcpip is permitted");
      return;
    }
    std::lock_guard lk(mu_);
    threads_.emplace_back([this, c = std::shared_ptr<sshserver::NewChannel>(std::move(ch))] {
      HandleDirectTCPIP(*c);
    });
  }

  // The connection's channel cap refused an open: the refusal is audited like any other.
  void OnChannelRefused(std::string_view type, std::string_view extra, OpenFailure,
                        std::string_view text) override {
    std::string target;
    if (type == "direct-tcpip") {
      if (auto req = sshserver::DecodeDirectTCPIP(extra)) {
        target = Truncate(req->host_to_connect, kAuditTargetBytes);
      }
    }
    st_->AuditEvent(tenant_, "gate.tunnel.denied",
                    Detail{{"remote", remote_}, {"target", target}, {"reason", std::string(text)}});
  }

  // After the connection has ended: closes the open tunnels, so that copiers blocked on
  // them return, and waits for every channel thread.
  void Finish() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      finished_ = true;
      for (auto& t : tunnels_) t->Close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void Deny(sshserver::NewChannel& ch, std::string target, std::string reason, OpenFailure code,
            std::string_view text) {
    st_->AuditEvent(tenant_, "gate.tunnel.denied",
                    Detail{{"remote", remote_}, {"target", std::move(target)},
                           {"reason", std::move(reason)}});
    ch.Reject(code, text);
  }

  void HandleDirectTCPIP(sshserver::NewChannel& ch) {
    auto req = sshserver::DecodeDirectTCPIP(ch.ExtraData());
    if (!req) {
      return Deny(ch, "", "malformed request", OpenFailure::kConnectFailed,
                  "malformed direct-tcpip request");
    }
    std::string target = Truncate(req->host_to_connect, kAuditTargetBytes);
    if (req->port_to_connect != 22) {
      return Deny(ch, target, "port " + std::to_string(req->port_to_connect) + " not permitted",
                  OpenFailure::kAdministrativelyProhibited, "only port 22 is permitted");
    }
    // "<tenant>.<name>" or "<name>": a name under another tenant is answered like a VM
    // that does not exist.
    std::string_view host = req->host_to_connect;
    std::string_view name = host;
    if (const size_t dot = host.find('.'); dot != std::string_view::npos) {
      if (host.substr(0, dot) != tenant_) {
        return Deny(ch, target, "unknown VM", OpenFailure::kConnectFailed, "unknown VM");
      }
      name = host.substr(dot + 1);
    }
    if (name.empty()) {
      return Deny(ch, target, "unknown VM", OpenFailure::kConnectFailed, "unknown VM");
    }
    auto vm = st_->deps.resolve(tenant_, name);
    if (!vm) return Deny(ch, target, "unknown VM", OpenFailure::kConnectFailed, "unknown VM");
    if (!st_->deps.authorize(tenant_, vm->vm_id)) {
      return Deny(ch, target, "not authorized for this VM",
                  OpenFailure::kAdministrativelyProhibited, "not authorized for this VM");
    }
    // The client leaving does not cancel a tunnel being opened; the dialer's own
    // time-outs bound it.
    auto dialed = st_->deps.dial(base::Context::Background(), vm->host_id, vm->vm_id, 22);
    if (!dialed) {
      return Deny(ch, target, "host unreachable", OpenFailure::kConnectFailed, "cannot reach VM");
    }
    std::shared_ptr<Tunnel> tun = std::move(*dialed);
    auto accepted = ch.Accept();
    if (!accepted) {
      tun->Close();
      return;
    }
    std::shared_ptr<sshserver::Channel> chan = std::move(*accepted);
    if (!Track(tun)) {
      tun->Close();
      chan->Close();
      return;
    }
    st_->AuditEvent(tenant_, "gate.tunnel",
                    Detail{{"remote", remote_},
                           {"vm_id", vm->vm_id},
                           {"host_id", vm->host_id},
                           {"target", Truncate(name, kAuditTargetBytes)}});
    Copy(chan, tun);
    Untrack(tun);
    st_->log->Debug("sshgate tunnel closed", {{"vm", vm->vm_id}});
  }

  // Both directions on two threads; the end of either ends the other.
  static void Copy(const std::shared_ptr<sshserver::Channel>& chan,
                   const std::shared_ptr<Tunnel>& tun) {
    std::thread up([chan, tun] {
      std::vector<char> buf(kCopyBuffer);
      for (;;) {
        auto n = chan->Read(buf);
        if (!n || !tun->Write(std::string_view(buf.data(), *n))) break;
      }
      tun->Close();
    });
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
      auto n = tun->Read(buf);
      if (!n || *n == 0 || !chan->Write(std::string_view(buf.data(), *n))) break;
    }
    (void)chan->CloseWrite();
    chan->Close();
    // A writer stuck on a tunnel that takes nothing returns once the tunnel is closed.
    tun->Close();
    up.join();
  }

  bool Track(const std::shared_ptr<Tunnel>& tun) {
    std::lock_guard lk(mu_);
    if (finished_) return false;
    tunnels_.push_back(tun);
    return true;
  }

  void Untrack(const std::shared_ptr<Tunnel>& tun) {
    std::lock_guard lk(mu_);
    std::erase(tunnels_, tun);
  }

  std::shared_ptr<Gate::State> st_;
  const std::string tenant_;
  const std::string remote_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;
  bool finished_ = false;
};

}  // namespace

void HandleConn(const std::shared_ptr<Gate::State>& st, sshserver::Socket sock) {
  std::string remote = sock.RemoteHost();
  if (remote.empty()) remote = sock.RemoteAddr();
  auto conn = sshserver::ServerConn::Handshake(st->stop.WithTimeout(st->opts.handshake_grace),
                                               std::move(sock), st->cfg);
  st->ReleaseSlot();
  if (!conn) {
    st->AuditEvent("", "gate.auth.denied",
                   Detail{{"remote", remote}, {"reason", conn.error().Text()}});
    return;
  }
  const auto& ext = (*conn)->Perms().extensions;
  const std::string tenant = ext.at("tenant");
  st->AuditEvent(tenant, "gate.auth",
                 Detail{{"remote", remote},
                        {"serial", ext.at("cert_serial")},
                        {"key_id", ext.at("cert_key_id")},
                        {"user", (*conn)->User()}});
  ConnHandler handler(st, tenant, remote);
  (void)(*conn)->Serve(st->stop, handler);
  (*conn)->Close();
  handler.Finish();
}

}  // namespace tarno::server::sshgate
