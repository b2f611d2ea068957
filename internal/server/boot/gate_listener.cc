/*
 * Turns a configuration into a serving jump gate: StartListener signs a certificate, builds the
 * gate over the store look-ups, binds the port and only then starts the serving thread. Every
 * failure returns before that thread exists, so a half-built RunningGate can be destroyed at any
 * step. The serving thread holds a plain pointer to the RunningGate and shares a small Served
 * record with it, on which the destructor waits. SyncDialer supplies guest tunnels from the sync
 * service, which must outlive the dialer.
 */
#include "internal/server/boot/gate_listener.h"

#include "internal/server/syncsvc/syncsvc.h"
#include "internal/transport/io.h"

namespace tarno::server::boot {

namespace {

// A tunnel of the sync service: its end of data (ErrEOF) reads as 0.
class SyncTunnel : public sshgate::Tunnel {
 public:
  explicit SyncTunnel(std::unique_ptr<syncsvc::ConsoleStream> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = s_->Read(buf);
    // Only the end-of-data error becomes 0; any other error goes to the caller unchanged.
    if (!n && n.error().Is(transport::ErrEOF)) return 0;
    return n;
  }
  base::Status Write(std::string_view data) override { return s_->Write(data); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<syncsvc::ConsoleStream> s_;
};

}  // namespace

sshgate::Dialer SyncDialer(syncsvc::Service& svc) {
  return [&svc](const base::Context& ctx, std::string_view host_id, std::string_view vm_id,
                uint32_t port) -> base::Result<std::unique_ptr<sshgate::Tunnel>> {
    auto s = svc.OpenTCP(ctx, host_id, vm_id, port);
    if (!s) return base::Fail(s.error());
    return std::make_unique<SyncTunnel>(std::move(*s));
  };
}

void RunningGate::Close() {
  // Set before the gate closes: Serve may return on its own thread at once, and would post a fatal
  // error if it still read false here.
  closing_ = true;
  if (gate_) gate_->Close();
}

RunningGate::~RunningGate() {
  Close();
  // Null when StartListener failed before starting the thread; there is nobody to wait for then.
  if (served_) {
    std::unique_lock lk(served_->mu);
    served_->cv.wait(lk, [this] { return served_->done; });
  }
  gate_.reset();  // waits for every connection's thread
  // Goes after the gate, whose connection threads call the function this object handed out.
  audit_.reset();
}

base::Result<std::unique_ptr<RunningGate>> StartListener(const GateListenerConfig& cfg,
                                                         GateStore& st, sshgate::Dialer dial,
                                                         FatalQueue& fatal,
                                                         base::TaskGroup& tasks) {
  base::Logger& log = cfg.logger ? *cfg.logger : base::Log();
  const base::Clock& clock = cfg.clock ? *cfg.clock : base::SystemClock();
  log.Info("ssh gate host cert", {{"principal", cfg.domain}});
  const sshkey::Signer& host_key = cfg.ca->HostKey();
  auto cert = sshca::SignHostCert(cfg.ca->HostCA(), host_key.PlainPublic(), {cfg.domain},
                                  "tarno-gate", clock.Now(), sshca::HostCertTTL);
  if (!cert) return base::Failw(cert.error(), "sign gate host cert");
  auto signer = host_key.WithCertificate(*cert);
  if (!signer) return base::Failw(signer.error(), "gate host cert signer");

  // The constructor is private, so make_unique cannot reach it; this friend function can.
  std::unique_ptr<RunningGate> run(new RunningGate());
  run->audit_ = std::make_unique<GateAudit>(st, log);
  sshgate::Deps deps;
  deps.host_key = std::move(*signer);
  deps.user_cas = UserCALookup(st, log);
  deps.resolve = ResolveVM(st);
  deps.authorize = AuthorizeVM(st);
  deps.dial = std::move(dial);
  deps.is_revoked = RevokedCert(st, log);
  deps.audit = run->audit_->Func();
  sshgate::Options opts = cfg.gate;
  // The clock and logger chosen above replace whatever cfg.gate carried.
  opts.clock = &clock;
  opts.logger = &log;
  auto gate = sshgate::Gate::New(std::move(deps), opts);
  if (!gate) return base::Failw(gate.error(), "ssh gate");
  run->gate_ = std::move(*gate);

  auto ln = sshserver::Listener::Listen(cfg.listen);
  if (!ln) return base::Failw(ln.error(), "ssh gate listen");
  run->ln_ = std::make_unique<sshserver::Listener>(std::move(*ln));
  run->addr_ = run->ln_->Addr();

  RunningGate* r = run.get();
  r->served_ = std::make_shared<RunningGate::Served>();
  // `listen` is copied because cfg may be gone when the thread runs; `r` stays valid because
  // moving the unique_ptr does not move the object.
  tasks.Go([r, served = r->served_, &fatal, &log, listen = cfg.listen] {
    log.Info("ssh jump gate listening", {{"addr", listen}});
    auto s = r->gate_->Serve(*r->ln_);
    // Without Close, even a Serve that returns success counts as fatal.
    if (!r->closing_) {
      fatal.Post(base::Error::Wrap("ssh gate serve",
                                   s ? base::Error("accept loop ended") : s.error()));
    }
    // The last touch of the RunningGate: its destructor may go on from here.
    std::lock_guard lk(served->mu);
    served->done = true;
    served->cv.notify_all();
  });
  return run;
}

}  // namespace tarno::server::boot
