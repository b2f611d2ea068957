// The Service's life, the accept loop and one agent session from accept to end.
#include "internal/pb/pb.h"
#include "internal/server/syncsvc/pending.h"
#include "internal/server/syncsvc/syncsvc.h"
#include "internal/transport/framing.h"

namespace tarno::server::syncsvc {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Close reasons the server sends.
constexpr std::string_view kSessionEnded = "session ended";
constexpr std::string_view kNoStream = "no stream before hello grace";
constexpr std::string_view kNoHello = "no hello before grace";
constexpr std::string_view kNotHello = "first frame must be Hello";
constexpr std::string_view kInvalidCred = "invalid host credential";
constexpr std::string_view kHostNotFound = "host not found";
constexpr std::string_view kCredExpired = "credential expired — re-enroll this host";
constexpr std::string_view kCredRevoked = "credential revoked — re-enroll this host";
constexpr std::string_view kCredGone = "credential revoked or expired — re-enroll this host";
constexpr std::string_view kRecheckUnavailable = "credential re-check unavailable";
constexpr std::string_view kSuperseded = "superseded by a newer session for this host";

class StoreRecorder final : public VMStatusRecorder {
 public:
  explicit StoreRecorder(store::Store& st) : st_(st) {}
  base::Result<std::string> RecordVMStatus(std::string_view vm_id, std::string_view host_id,
                                           std::string_view status, std::string_view last_error,
                                           std::string_view ip) override {
    return st_.RecordVMStatus(vm_id, host_id, status, last_error, ip);
  }

 private:
  store::Store& st_;
};

store::HostFacts ToStoreFacts(const pb::Hello& hello) {
  const pb::HostFacts& f = hello.facts();
  return store::HostFacts{
      .OSID = f.os_id(),
      .OSPretty = f.os_pretty(),
      .OSVersion = f.os_version(),
      .Kernel = f.kernel(),
      .CPUModel = f.cpu_model(),
      .Virt = f.virt(),
      .Provisioner = hello.provisioner(),
  };
}

}  // namespace

void ConsoleStream::Close() {
  s_->CancelRead(0);
  (void)s_->CloseWrite();
}

Service::Service(store::Store& st, registry::Registry& reg, hub::Hub& hub, std::string secret,
                 base::Duration max_cred_age, Options options)
    : st_(st),
      reg_(reg),
      hub_(hub),
      secret_(std::move(secret)),
      store_recorder_(std::make_unique<StoreRecorder>(st)),
      recorder_(options.recorder != nullptr ? options.recorder : store_recorder_.get()),
      max_cred_age_(max_cred_age),
      write_timeout_(options.write_timeout),
      handshake_timeout_(options.handshake_timeout),
      hello_grace_(options.hello_grace),
      max_pending_hellos_(options.max_pending_hellos > 0 ? options.max_pending_hellos : 1),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock()),
      log_(options.logger != nullptr ? *options.logger : base::Log()),
      threads_(options.threads != nullptr ? *options.threads : base::SystemThreads()),
      pushers_(threads_, kPushStackSize, kIdlePushWorkers),
      life_(base::Context::Background().WithCancel()),
      sessions_(threads_, kSessionStackSize) {}

Service::~Service() {
  life_.Cancel();
  sessions_.Wait();
}

void Service::SetHostCertSigner(std::shared_ptr<HostCertSigner> signer) {
  certs_ = std::move(signer);
}

base::Status Service::Serve(const base::Context& ctx, transport::Listener& ln) {
  // Accepting never waits: every new connection is examined at once. Those that have not
  // said Hello are bounded by shedding the one that has waited longest.
  auto pending = std::make_shared<PendingHellos>(max_pending_hellos_);
  for (;;) {
    auto conn = ln.Accept(ctx);
    if (!conn) return base::Fail(conn.error());
    auto [ticket, shed] = pending->Add(*conn);
    if (shed) shed->Close(transport::CodeAuthRejected, kNoHello);
    auto started = sessions_.TryGo(
        [this, ctx, conn = *conn, pending, ticket] { HandleConn(ctx, conn, *pending, ticket); });
    if (!started) {
      // Out of threads (or memory for one): this agent is turned away and comes back later;
      // the sessions already running and the accept loop go on.
      (void)pending->Remove(ticket);
      log_.Warn("no thread for agent connection; closing it",
                {{"remote", (*conn)->RemoteAddr()}, {"err", started.error()}});
      (*conn)->Close(0, kSessionEnded);
    }
  }
}

std::pair<bool, bool> Service::CredStale(const hosttoken::Claims& claims,
                                         const store::Host& row) const {
  const bool expired =
      max_cred_age_ > base::Duration::zero() && clock_.Now() - claims.IssuedAt > max_cred_age_;
  return {expired || claims.Generation != row.CredGeneration, expired};
}

void Service::HandleConn(const base::Context& ctx, std::shared_ptr<transport::Connection> conn,
                         PendingHellos& pending, uint64_t ticket) {
  const base::Context sctx = ctx.WithCancel();
  auto on_life = life_.OnDone([sctx] { sctx.Cancel(); });
  // Whichever way the session ends, the connection ends with it; a connection already
  // closed keeps its first code and reason.
  auto on_end = sctx.OnDone([conn] { conn->Close(0, kSessionEnded); });
  RunSession(sctx, conn, pending, ticket);
  (void)pending.Remove(ticket);  // still there when the session ended before a first frame
  conn->Close(0, kSessionEnded);
}

void Service::RunSession(const base::Context& ctx,
                         const std::shared_ptr<transport::Connection>& conn,
                         PendingHellos& pending, uint64_t ticket) {
  auto refuse = [&](std::string_view reason) { conn->Close(transport::CodeAuthRejected, reason); };

  // Admission: the up stream, then Hello, each within the grace.
  auto up = conn->AcceptStream(ctx.WithTimeout(hello_grace_));
  if (!up) return refuse(kNoStream);
  transport::Stream& up_stream = **up;
  up_stream.SetReadDeadline(SteadyClock::now() + hello_grace_);
  pb::AgentMessage first;
  if (auto st = transport::ReadMsg(up_stream, first, transport::DefaultMaxFrame); !st) {
    return refuse(kNoHello);
  }
  up_stream.SetReadDeadline(std::nullopt);
  // The peer has done its part; what follows waits on nobody but the store. A connection
  // shed a moment ago was already closed for its missing Hello.
  if (!pending.Remove(ticket)) return;
  if (!first.has_hello()) return refuse(kNotHello);
  const pb::Hello& hello = first.hello();

  // The host is the one the credential names, whatever the Hello's host_id says.
  const hosttoken::Verified verified = hosttoken::Verify(secret_, hello.credential());
  if (!verified.ok) return refuse(kInvalidCred);
  const std::string host = verified.claims.HostID;
  auto row = st_.GetHost(host);
  if (!row) return refuse(kHostNotFound);
  if (auto [stale, expired] = CredStale(verified.claims, *row); stale) {
    return refuse(expired ? kCredExpired : kCredRevoked);
  }

  const std::string& version = hello.facts().agent_version();
  reg_.RecordConnect(host);
  reg_.SetAgentVersion(host, version);
  reg_.SetHostNetworks(host, {hello.host_networks().begin(), hello.host_networks().end()});
  ClearOfferIfDone(host, version);
  log_.Info("agent connected", {{"host", host},
                                {"provisioner", hello.provisioner()},
                                {"last_seen_epoch", hello.last_seen_epoch()}});
  if (auto st = st_.UpdateHostFacts(host, ToStoreFacts(hello)); !st) {
    log_.Warn("update host facts", {{"host", host}, {"err", st.error()}});
  }

  auto down = conn->OpenStream(ctx);
  if (!down) return;

  // This connection becomes the host's live one; an older one is told it was replaced.
  std::shared_ptr<transport::Connection> older;
  {
    std::lock_guard lk(console_mu_);
    older = std::exchange(conns_[host], conn);
  }
  if (older) {
    log_.Info("newer session for this host; closing the older one", {{"host", host}});
    older->Close(transport::CodeSuperseded, kSuperseded);
  }
  auto forget_conn = [&] {
    {
      std::lock_guard lk(console_mu_);
      if (auto it = conns_.find(host); it != conns_.end() && it->second == conn) conns_.erase(it);
    }
    net_track_.Forget(host);
    uplink_track_.Forget(host);
  };

  hub::Subscription sub = hub_.Subscribe(host);
  auto result = std::make_shared<PushResult>();
  auto push = StartPush(*down, host, conn, result, sub.Queue());
  if (!push) {
    log_.Warn("no thread for snapshot push; closing session",
              {{"host", host}, {"err", push.error()}});
    sub.Cancel();
    forget_conn();
    conn->Close(0, kSessionEnded);
    return;
  }

  for (;;) {
    pb::AgentMessage msg;
    if (auto st = transport::ReadMsg(up_stream, msg, transport::DefaultMaxFrame); !st) {
      if (!st.error().Is(transport::ErrEOF)) {
        log_.Warn("agent stream ended", {{"host", host}, {"err", st.error()}});
      }
      break;
    }
    if (msg.has_report()) {
      auto fresh = st_.GetHost(host);
      if (!fresh) {
        log_.Warn("credential re-check failed; dropping session",
                  {{"host", host}, {"err", fresh.error()}});
        conn->Close(0, kRecheckUnavailable);
        break;
      }
      if (auto [stale, expired] = CredStale(verified.claims, *fresh); stale) {
        log_.Info("credential no longer valid mid-session; closing",
                  {{"host", host}, {"expired", expired}});
        conn->Close(transport::CodeAuthRejected, kCredGone);
        break;
      }
      ApplyReport(host, msg.report());
    }
    if (auto posted = result->TryGet()) {
      if (!*posted) log_.Warn("down-stream push failed", {{"host", host}, {"err", posted->error()}});
      break;
    }
  }

  // End: subscription, then the host's entry and memories, then the connection. The push
  // task is waited for last, when every call it could block in fails at once.
  sub.Cancel();
  forget_conn();
  conn->Close(0, kSessionEnded);
  JoinPush(**push);
}

}  // namespace tarno::server::syncsvc
