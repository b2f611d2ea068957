#include "internal/server/boot/server.h"

#include <csignal>

#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/joinblob/joinblob.h"
#include "internal/server/boot/api.h"
#include "internal/server/boot/guest_ssh.h"
#include "internal/server/health/health.h"
#include "internal/server/httpserver/security.h"
#include "internal/server/web/web.h"
#include "internal/transport/cert.h"
#include "internal/transport/tls.h"

namespace tarno::server::boot {

namespace {

using namespace std::chrono_literals;

constexpr auto kCertAuditInterval = 24h;
constexpr auto kHTTPReadHeaderTimeout = 20s;
constexpr auto kHTTPIdleTimeout = 120s;
constexpr size_t kFatalQueueCapacity = 3;  // one per accept task that can post

// Warns when the certificate is due for rotation or cannot be read; renews nothing.
void CheckCert(const std::string& cert_pem, base::TimePoint now) {
  auto check = transport::CertRenewalDue(cert_pem, now);
  if (check.expiry == base::TimePoint{}) {
    base::LogWarn("server cert unparseable — inspect server.crt (docs/cert-rotation.md)");
  } else if (check.due) {
    base::LogWarn("server cert renewal due — rotate and re-enroll agents (docs/cert-rotation.md)",
                  {{"not_after", base::FormatTime(check.expiry)}});
  }
}

void PruneAudit(store::Store& st, base::Duration retention) {
  if (retention <= base::Duration::zero()) return;
  auto rows = st.PruneAudit(retention);
  if (!rows) {
    base::LogWarn("audit prune failed", {{"err", rows.error()}});
  } else if (*rows > 0) {
    base::LogInfo("audit pruned", {{"rows", *rows}, {"retention", retention}});
  }
}

}  // namespace

Server::Server(Env& env)
    : env_(env),
      clock_(env.clock != nullptr ? *env.clock : base::SystemClock()),
      life_(base::Context::Background().WithCancel()),
      signalled_(life_.WithCancel()),
      fatal_(kFatalQueueCapacity) {}

Server::~Server() { Stop(base::Duration::zero()); }

base::Status Server::Start(const std::string& config_path) {
  if (auto s = LoadConfig(config_path); !s) return s;
  if (auto s = OpenStore(); !s) return s;
  if (auto s = StartCertAudit(); !s) return s;
  if (auto s = CheckAdvertised(); !s) return s;
  CreateAPI();
  if (auto s = ListenQUIC(); !s) return s;
  if (auto s = CreateSync(); !s) return s;
  if (auto s = StartGate(); !s) return s;
  StartQUICAccept();
  StartAPISweeps();
  if (auto s = BuildRouter(); !s) return s;
  ArmSignals();
  StartReleasePoller();
  InstallCoverageDump();
  StartHTTP();
  return {};
}

// Configuration, logger and the key-encryption key.
base::Status Server::LoadConfig(const std::string& config_path) {
  auto cfg = config::Load(config_path);
  if (!cfg) return base::Failw(cfg.error(), "config {}", config_path);
  cfg_ = std::move(*cfg);
  auto level = base::ParseLevel(cfg_->log_level);
  if (!level) return base::Failw(level.error(), "config");
  base::Sink sink = env_.log ? env_.log : base::StderrSink();
  base::SetDefaultLogger(std::make_unique<base::Logger>(std::move(sink), *level, clock_));
  auto kek = cfg_->KEKBytes();
  if (!kek) return base::Failw(kek.error(), "config");
  kek_ = std::move(*kek);
  return {};
}

// The store and the server's certificate. An empty path would open a temporary database
// that vanishes at exit, which is never what an operator meant.
base::Status Server::OpenStore() {
  if (cfg_->db_path.empty()) {
    return base::Fail(
        "open store: db_path is empty; set it in the configuration file to the path of the "
        "SQLite database file (its directory also holds server.crt and server.key)");
  }
  auto opened = store::Store::Open(cfg_->db_path, cfg_->cidr_pool);
  if (!opened) return base::Failw(opened.error(), "open store");
  store_ = std::move(*opened);
  auto cert = store_->ServerCert();
  if (!cert) return base::Failw(cert.error(), "server cert");
  auto key_pem = store_->ServerKeyPEM();
  if (!key_pem) return base::Failw(key_pem.error(), "server key");
  cert_pem_ = cert->PEM;
  cert_fingerprint_ = cert->Fingerprint;
  key_pem_ = std::move(*key_pem);
  base::LogInfo("server cert", {{"fingerprint", cert_fingerprint_}});
  return {};
}

// Certificate check and audit pruning, now and every 24 hours.
base::Status Server::StartCertAudit() {
  CheckCert(cert_pem_, clock_.Now());
  auto retention = config::AuditRetention(*cfg_);
  if (!retention) return base::Failw(retention.error(), "config");
  PruneAudit(*store_, *retention);
  tasks_.Go([this, retention = *retention] {
    while (!life_.WaitFor(kCertAuditInterval)) {
      CheckCert(cert_pem_, clock_.Now());
      PruneAudit(*store_, retention);
    }
  });
  return {};
}

// The advertised addresses must fit into a join blob; the SSH CA and the gate's host key,
// only with ssh_listen.
base::Status Server::CheckAdvertised() {
  if (auto s = joinblob::CheckAdvertised(cfg_->advertise_http, cfg_->advertise_quic,
                                         cert_fingerprint_);
      !s) {
    return base::Fail(s.error());
  }
  auto gate = SetupSSHGate(kek_, *cfg_);
  if (!gate) return base::Fail(gate.error());
  gate_ = std::move(*gate);
  return {};
}

// The live host registry, the wake hub and the API (its sign-in discovers the provider at
// the first sign-in, not here).
void Server::CreateAPI() {
  registry_ = std::make_unique<registry::Registry>();
  hub_ = std::make_unique<hub::Hub>();
  api_ = api::API::New(APIConfig(*cfg_, cert_fingerprint_), *store_, *registry_, *hub_);
  WireAPI(gate_.get(), *api_);
}

// The agents' QUIC listener. An empty address: every interface, on a port the system
// picks (the "quic listening" line names it).
base::Status Server::ListenQUIC() {
  auto tls = transport::ServerTLS(cert_pem_, key_pem_);
  if (!tls) return base::Failw(tls.error(), "server tls");
  const std::string addr = cfg_->quic_listen.empty() ? ":0" : cfg_->quic_listen;
  auto listened = transport::Listen(addr, *tls, transport::SyncQUICConfig());
  if (!listened) return base::Failw(listened.error(), "quic listen");
  quic_ = std::move(*listened);
  return {};
}

// The server end of the agent link.
base::Status Server::CreateSync() {
  auto max_age = config::CredentialMaxAge(*cfg_);
  if (!max_age) return base::Failw(max_age.error(), "config");
  if (*max_age > base::Duration::zero()) {
    base::LogWarn(
        "host credentials expire by age; nothing renews them, so each host must be "
        "re-enrolled before it elapses",
        {{"credential_max_age", *max_age}});
  }
  sync_ = std::make_unique<syncsvc::Service>(*store_, *registry_, *hub_, cfg_->host_secret,
                                             *max_age);
  WireSync(gate_.get(), *sync_, clock_);
  upgrader_ = std::make_unique<AgentUpgraderOf>(*sync_);
  api_->SetAgentUpgrader(upgrader_.get());
  api_->SetConsoleDialer(api::SyncConsoleDialer(*sync_));
  delegations_ = StartDelegations(gate_.get(), *api_, clock_, tasks_, life_);
  return {};
}

// The SSH jump gate, only with ssh_listen: a host certificate signed at this start, the
// listener bound here (so a taken port stops start-up), its accept task in the group. Its
// errors are returned unchanged.
base::Status Server::StartGate() {
  if (!gate_) return {};
  gate_store_ = StoreForGate(*store_);
  GateListenerConfig cfg;
  cfg.ca = &gate_->ca;
  cfg.listen = gate_->listen;
  cfg.domain = GateDomain(gate_->listen, gate_->domain);
  cfg.clock = &clock_;
  auto run = StartListener(cfg, *gate_store_, SyncDialer(*sync_), fatal_, tasks_);
  if (!run) return base::Fail(run.error());
  gate_run_ = std::move(*run);
  return {};
}

// The QUIC accept task. Its end is fatal unless Stop caused it.
void Server::StartQUICAccept() {
  tasks_.Go([this] {
    base::LogInfo("quic listening", {{"addr", quic_->Addr()}});
    auto s = sync_->Serve(life_, *quic_);
    if (life_.Done()) return;
    fatal_.Post(base::Error::Wrap("quic serve", s ? base::Error("accept loop ended") : s.error()));
  });
}

// The API's background sweeps (decommissioned hosts, abandoned VMs) until Stop.
void Server::StartAPISweeps() {
  tasks_.Go([this] { api_->StartBackground(life_); });
}

// The root router; the web console answers every path no other route takes.
base::Status Server::BuildRouter() {
  std::vector<base::Status> routes;
  // Liveness answers at once, on the I/O thread that read the request; readiness waits
  // there for its shared database ping without holding a thread.
  routes.push_back(router_.Handle("/livez", health::Live(), {.runs_inline = true}));
  routes.push_back(router_.Handle(
      "/readyz", health::Ready(health::kReadyTimeout, {health::DBCheck(*store_)}),
      {.runs_inline = true}));
  routes.push_back(router_.Handle("/", web::Handler()));
  routes.push_back(MountAPI(*api_, router_));
  routes.push_back(MountMCP(*api_, router_, MCPDeps()));
  for (auto& r : routes) {
    if (!r) return base::Failw(r.error(), "http routes");
  }
  return {};
}

// What the MCP endpoint's tools act through: the delegated credentials, tunnels through
// the sync service, the store's VM look-up, and the gate's CA when there is a gate.
mcphttp::Deps Server::MCPDeps() {
  mcp_store_ = StoreForGate(*store_);
  mcphttp::Deps d;
  d.creds = std::make_shared<DelegatedCreds>(delegations_, *store_);
  d.tcp = GuestTCPDialer(*sync_);
  d.lookup = VMLookup(*mcp_store_);
  if (gate_) d.host_ca = gate_->ca.HostCA().PlainPublic();
  d.gate = cfg_->ssh_gate_domain;
  d.vm_user = std::string(kGuestLoginUser);
  d.delegations_url = api_->URL("/api/v1/delegations");
  return d;
}

void Server::ArmSignals() {
  if (env_.signals == nullptr) return;
  const base::Context signalled = signalled_;
  on_int_ = env_.signals->Subscribe(SIGINT, [signalled](int) { signalled.Cancel(); });
  on_term_ = env_.signals->Subscribe(SIGTERM, [signalled](int) { signalled.Cancel(); });
}

// Release polling, unless the manifest URL is configured empty.
void Server::StartReleasePoller() {
  const std::string manifest_url =
      cfg_->release_manifest_url.value_or(std::string(release::DefaultManifestURL));
  if (manifest_url.empty()) return;
  releases_ = std::make_unique<release::Client>(manifest_url);
  release_source_ = std::make_unique<ReleaseSourceOf>(*releases_);
  api_->SetReleaseSource(release_source_.get());
  tasks_.Go([this] {
    releases_->Poll(signalled_, release::PollInterval, [](const base::Error& err) {
      base::LogWarn("release manifest refresh failed", {{"err", err}});
    });
  });
}

void Server::InstallCoverageDump() {
  if (env_.signals != nullptr) stop_coverage_ = covsnap::Install(signalled_, *env_.signals);
}

void Server::StartHTTP() {
  httpserver::Options opts;
  opts.address = config::HTTPListenAddress(*cfg_);
  opts.header_read_timeout = kHTTPReadHeaderTimeout;
  opts.idle_timeout = kHTTPIdleTimeout;
  opts.decorate =
      httpserver::SecurityHeaders(httpserver::ContentSecurityPolicy(web::InlineScriptHashes()));
  opts.inspect_head = [router = router_](const httpserver::Request& head) {
    return router.Inspect(head);
  };
  http_ = std::make_unique<httpserver::Server>(opts, router_);
  base::LogInfo("http listening", {{"addr", opts.address}});
  // Bound here, so that the address is known when Start returns; a bind failure ends the
  // server as any failure of the serve task does.
  if (auto s = http_->Listen(); !s) {
    fatal_.Post(base::Error::Wrap("http serve", s.error()));
    return;
  }
  tasks_.Go([this] {
    auto s = http_->Serve();
    if (!s && !s.error().Is(httpserver::ErrServerClosed)) {
      fatal_.Post(base::Error::Wrap("http serve", s.error()));
    }
  });
}

base::Status Server::Wait() {
  if (auto err = fatal_.Wait(signalled_)) return base::Fail(*err);
  return {};
}

void Server::RequestStop() { signalled_.Cancel(); }

std::string Server::QUICAddr() const { return quic_ ? quic_->Addr() : ""; }
std::string Server::HTTPAddr() const { return http_ ? http_->Addr() : ""; }
std::string Server::SSHAddr() const { return gate_run_ ? gate_run_->Addr() : ""; }

void Server::Stop(base::Duration drain) {
  if (stopped_) return;
  stopped_ = true;
  if (http_ && drain <= base::Duration::zero()) {
    http_->Close();
  } else if (http_) {
    if (auto s = http_->Shutdown(base::Context::Background().WithTimeout(drain)); !s) {
      base::LogWarn("http graceful shutdown", {{"err", s.error()}});
      http_->Close();  // what did not finish in time is cut, so the serve task ends
    }
  }
  // Everything that waits on life_ (and on signalled_, its child) ends from here on: the
  // coverage dump, the release poller, the API's and the delegations' sweeps, the QUIC
  // accept task, the daily task.
  life_.Cancel();
  if (stop_coverage_) stop_coverage_();
  on_term_.Reset();
  on_int_.Reset();
  if (quic_) quic_->Close();
  if (gate_run_) gate_run_->Close();
  // The tasks' threads: HTTP's serve, the release poller, the sweeps, QUIC's accept, the
  // gate's accept, the daily task.
  tasks_.Wait();
  // The gate's connections and tunnels, then its audit writer; before the sync service,
  // whose streams the tunnels are.
  gate_run_.reset();
  // Cancels every agent session and waits for them all.
  sync_.reset();
  if (api_) api_->Close();
}

}  // namespace tarno::server::boot
