// One session from dial to end, and the retry policy around it.
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "internal/agent/hostinfo/hostinfo.h"
#include "internal/agent/syncclient/syncclient.h"
#include "internal/agent/syncclient/tunnel.h"
#include "internal/transport/framing.h"
#include "internal/transport/quic.h"
#include "internal/transport/tls.h"
#include "internal/transport/utf8.h"
#include "internal/version/version.h"

namespace tarno::agent::syncclient {

using base::Context;
using base::Error;

namespace {

// How long the end of the down stream waits for the connection's close to arrive.
constexpr std::chrono::seconds kCloseAfterEOF{1};

}  // namespace

// The first error posted ends the session; later ones are dropped. Not in the anonymous
// namespace: Client::Session, a class of the package's header, holds one.
class FirstError {
 public:
  void Post(Error e) {
    {
      std::lock_guard l(mu_);
      if (err_) return;
      err_ = std::move(e);
    }
    cv_.notify_all();
  }
  Error Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return err_.has_value(); });
    return *err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> err_;
};

namespace {

// Writes one AgentMessage after making every text in it valid UTF-8.
base::Status Send(transport::Stream& s, pb::AgentMessage& msg) {
  transport::MakeValidUtf8(msg);
  return transport::WriteMsg(s, msg);
}

}  // namespace

// The state that the tasks of one session share.
class Client::Session {
 public:
  Session(Client& c, const Context& run_ctx, std::shared_ptr<transport::Stream> up)
      : c_(c), run_ctx_(run_ctx), sess_ctx_(run_ctx.WithCancel()), up_(std::move(up)) {}

  // Reads snapshots from `down` until it fails; posts that failure.
  void ReadDown(transport::Stream& down) {
    for (;;) {
      pb::ServerMessage msg;
      if (auto st = transport::ReadMsg(down, msg, transport::DefaultMaxFrame); !st) {
        errs_.Post(st.error());
        return;
      }
      if (!msg.has_snapshot()) continue;
      // The update runs under the run context: it outlives this session.
      if (msg.snapshot().has_agent_upgrade()) c_.maybeUpgrade(run_ctx_, msg.snapshot().agent_upgrade());
      {
        std::lock_guard l(mu_);
        latest_ = std::move(*msg.mutable_snapshot());
        connected_ = true;
        wake_ = true;  // at most one pending wake-up; a burst costs one further step
      }
      cv_.notify_all();
    }
  }

  // Steps after each snapshot and on every tick until the session ends or a write fails.
  void StepLoop(base::Duration tick) {
    auto reg = sess_ctx_.OnDone([this] {
      { std::lock_guard l(mu_); }
      cv_.notify_all();
    });
    auto next = std::chrono::steady_clock::now() + tick;
    for (;;) {
      {
        std::unique_lock l(mu_);
        cv_.wait_until(l, next, [&] { return wake_ || sess_ctx_.Done(); });
        if (sess_ctx_.Done()) {
          l.unlock();
          errs_.Post(*sess_ctx_.Err());
          return;
        }
        if (wake_) {
          wake_ = false;
        } else {
          auto now = std::chrono::steady_clock::now();
          if (now < next) continue;  // spurious wake-up
          next += tick;
          if (next <= now) next = now + tick;  // ticks missed during a long step are dropped
        }
      }
      if (auto st = Step(); !st) {
        errs_.Post(st.error());
        return;
      }
    }
  }

  bool Connected() {
    std::lock_guard l(mu_);
    return connected_;
  }

  FirstError& Errors() { return errs_; }
  const Context& SessCtx() const { return sess_ctx_; }

 private:
  base::Status Step();
  std::vector<pb::ExposureStatus> ReportExposures(const pb::Snapshot& snap,
                                                  const pb::Report& rep);
  void LogGuestCIDR(const std::string& cidr);

  Client& c_;
  Context run_ctx_;
  Context sess_ctx_;
  std::shared_ptr<transport::Stream> up_;
  FirstError errs_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<pb::Snapshot> latest_;  // guarded by mu_
  bool connected_ = false;              // guarded by mu_
  bool wake_ = false;                   // guarded by mu_

  std::optional<std::string> last_cidr_;  // step loop only; nullopt equals no value
};

base::Status Client::Session::Step() {
  pb::Snapshot snap;
  {
    std::lock_guard l(mu_);
    if (!latest_) return {};
    snap = *latest_;
  }
  std::string dir = c_.StateDirOrDefault();
  pb::AgentMessage msg;
  pb::Report& rep = *msg.mutable_report();
  rep = c_.Engine->Step(run_ctx_, snap);
  *rep.mutable_capacity() = c_.AdvertisedCapacity(dir);
  *rep.mutable_metrics() = hostinfo::Metrics(dir);
  for (auto& st : ReportExposures(snap, rep)) *rep.add_exposures() = std::move(st);
  if (c_.UplinkAddr) rep.set_host_uplink_addr(c_.UplinkAddr());
  if (c_.GuestCIDR) {
    rep.set_guest_cidr(c_.GuestCIDR());
    LogGuestCIDR(rep.guest_cidr());
  }
  return Send(*up_, msg);
}

std::vector<pb::ExposureStatus> Client::Session::ReportExposures(const pb::Snapshot& snap,
                                                                 const pb::Report& rep) {
  // A fenced snapshot is stale: the proxy keeps what it serves and nothing is reported.
  if (rep.fence_violation() || c_.Exposures == nullptr) return {};
  std::vector<pb::ExposureSpec> desired(snap.exposures().begin(), snap.exposures().end());
  return c_.Exposures->Converge(desired);
}

void Client::Session::LogGuestCIDR(const std::string& cidr) {
  if (last_cidr_ == cidr) return;
  last_cidr_ = cidr;
  if (cidr.empty()) {
    c_.Log().Warn("guest subnet unknown — the fleet keeps this host's existing record");
  } else {
    c_.Log().Info("guest subnet", {{"cidr", cidr}});
  }
}

Client::SessionEnd Client::RunSession(const Context& ctx) {
  transport::ClientTLSConfig tls = transport::ClientTLS(Identity.ServerCertSHA256);
  transport::QUICConfig quic = transport::SyncQUICConfig();

  auto conn = transport::Dial(ctx, Identity.ServerQUICAddr, tls, quic);
  if (!conn) return {Classify(conn.error())};
  struct Closer {
    transport::Connection& c;
    ~Closer() { c.Close(0, ""); }
  } closer{**conn};

  auto up = (*conn)->OpenStream(ctx);
  if (!up) return {Classify(up.error())};

  std::string dir = StateDirOrDefault();
  pb::AgentMessage hello_msg;
  pb::Hello& hello = *hello_msg.mutable_hello();
  hello.set_host_id(Identity.HostID);
  hello.set_hostname(hostinfo::HostName());
  hello.set_os("linux");
  hello.set_arch("amd64");
  hello.set_provisioner(Provisioner);
  hello.set_last_seen_epoch(St != nullptr ? St->Epoch() : 0);
  *hello.mutable_capacity() = AdvertisedCapacity(dir);
  hello.set_credential(Identity.Credential);
  *hello.mutable_facts() = hostinfo::Facts(ctx, Runner);
  hello.mutable_facts()->set_agent_version(std::string(version::Version()));
  for (const auto& n : HostNetworks) hello.add_host_networks(n);
  if (auto st = Send(**up, hello_msg); !st) return {Classify(st.error())};

  auto down = (*conn)->AcceptStream(ctx);
  if (!down) return {Classify(down.error())};

  // Streams the server opens later are tunnels, each served by a task of its own; the
  // acceptor joins them before it ends.
  std::jthread acceptor([this, c = *conn, ctx] { ServeTunnels(*this, ctx, c); });

  Session sess(*this, ctx, *up);
  std::jthread reader([&sess, d = *down] { sess.ReadDown(*d); });
  base::Duration tick = TickInterval.count() != 0 ? TickInterval : DefaultTickInterval;
  std::jthread stepper([&sess, tick] { sess.StepLoop(tick); });

  Error err = sess.Errors().Wait();
  // The server ends a session by closing the connection, and the close code says why; the
  // end of its down stream can be read a moment before that close arrives. Waiting that
  // moment keeps a refused credential from being taken for an ordinary end.
  if (base::Is(err, transport::ErrEOF) && err.As<transport::ApplicationError>() == nullptr) {
    (*conn)->Context().WaitFor(kCloseAfterEOF);
    if (auto info = (*conn)->GetCloseInfo();
        info && info->error.As<transport::ApplicationError>() != nullptr) {
      err = info->error;
    }
  }
  bool connected = sess.Connected();
  // End the tasks: the step loop through the session context, the reader and the acceptor
  // through the closed connection.
  sess.SessCtx().Cancel();
  (*conn)->Close(0, "");
  stepper.join();
  reader.join();
  acceptor.join();
  // Classified once here, whichever task saw it first, so that close code 1 always slows
  // the retries.
  return {Classify(err), connected};
}

Client::~Client() {
  std::lock_guard l(upgrade_mu_);
  if (upgrade_task_.joinable()) upgrade_task_.join();
}

void Client::maybeUpgrade(const Context& ctx, const pb::AgentUpgrade& offer) {
  const std::string& to = offer.version();
  if (to.empty() || to == version::Version()) return;
  if (upgrading_.exchange(true)) return;  // one update at a time; this offer is dropped
  selfupdate::Update u{.Version = to, .URL = offer.url(), .SHA256 = offer.sha256()};
  std::lock_guard l(upgrade_mu_);
  // The previous task cleared the flag as its last act, so this join is short.
  if (upgrade_task_.joinable()) upgrade_task_.join();
  upgrade_task_ = std::thread([this, ctx, u = std::move(u)] {
    Log().Info("agent self-upgrade starting",
               {{"from", version::Version()}, {"to", u.Version}, {"url", u.URL}});
    base::Status st = applyUpgrade ? applyUpgrade(ctx, u) : selfupdate::Applier{}.Apply(ctx, u);
    if (st) return;  // the update function said it is done: no further offer is taken
    Log().Error("agent self-upgrade failed; will retry on next snapshot",
                {{"to", u.Version}, {"err", st.error()}});
    upgrading_.store(false);
  });
}

Error Client::Classify(const Error& err) {
  if (const auto* app = err.As<transport::ApplicationError>()) {
    if (app->code == transport::CodeAuthRejected) {
      Log().Error("host credential rejected by server — re-enroll this host",
                  {{"detail", app->reason}});
      return ErrPermanentAuth;
    }
    if (app->code == transport::CodeSuperseded) {
      Log().Warn(
          "another agent connected as this host and took over the session; reconnecting — if "
          "this repeats, two agents are sharing one identity");
    }
  }
  return err;
}

void Client::Run(const Context& ctx) {
  int64_t failures = 0;
  for (;;) {
    SessionEnd end = RunSession(ctx);
    if (ctx.Done() || base::Is(end.err, base::ErrCanceled)) return;

    if (base::Is(end.err, ErrPermanentAuth)) {
      Log().Error("not retrying quickly: credential rejected");
      if (!Wait(ctx, SlowReconnectBackoff)) return;
      continue;
    }
    if (base::Is(end.err, transport::ErrPinMismatch)) {
      Log().Error(
          "server cert pin mismatch — the server cert changed or enrollment is stale; "
          "re-enroll this host");
      if (!Wait(ctx, SlowReconnectBackoff)) return;
      continue;
    }
    std::string text = end.err.Text();
    if (end.connected) {
      failures = 0;
      text = "session was connected\n" + text;
    } else if (++failures >= 3) {
      Log().Warn(
          "control-plane sync failing repeatedly — server unreachable OR wedged (accepting "
          "connections but not serving snapshots); check the server before suspecting the "
          "network",
          {{"server", Identity.ServerQUICAddr},
           {"consecutive_failures", failures},
           {"last_err", end.err}});
    }
    base::Duration backoff =
        ReconnectBackoff.count() != 0 ? ReconnectBackoff : base::Duration(DefaultReconnectBackoff);
    // An error's text, written whole: its own values are already cut where quoted.
    Log().Warn("sync session ended, retrying",
               {{"err", base::Error(text)}, {"backoff", backoff}});
    if (!Wait(ctx, backoff)) return;
  }
}

bool Client::Wait(const Context& ctx, base::Duration d) {
  if (Sleep) return Sleep(ctx, d);
  return !ctx.WaitFor(d);
}

base::Logger& Client::Log() { return Logger != nullptr ? *Logger : base::Log(); }

std::string Client::StateDirOrDefault() const {
  return StateDir.empty() ? std::string(DefaultStateDir) : StateDir;
}

}  // namespace tarno::agent::syncclient
