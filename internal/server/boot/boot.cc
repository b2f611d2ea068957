#include "internal/server/boot/boot.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/signals.h"
#include "internal/base/timefmt.h"
#include "internal/covsnap/covsnap.h"
#include "internal/joinblob/joinblob.h"
#include "internal/server/api/api.h"
#include "internal/server/boot/api.h"
#include "internal/server/boot/fatal.h"
#include "internal/server/boot/flags.h"
#include "internal/server/boot/sshgate.h"
#include "internal/server/config/config.h"
#include "internal/server/health/health.h"
#include "internal/server/hub/hub.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/httpserver/security.h"
#include "internal/server/httpserver/server.h"
#include "internal/server/registry/registry.h"
#include "internal/server/release/release.h"
#include "internal/server/store/store.h"
#include "internal/server/syncsvc/syncsvc.h"
#include "internal/server/web/web.h"
#include "internal/transport/cert.h"
#include "internal/transport/quic.h"
#include "internal/transport/tls.h"

namespace tarno::server::boot {

namespace {

using namespace std::chrono_literals;

constexpr auto kCertAuditInterval = 24h;
constexpr auto kShutdownDrain = 5s;
constexpr auto kHTTPReadHeaderTimeout = 20s;
constexpr auto kHTTPIdleTimeout = 120s;
constexpr size_t kFatalQueueCapacity = 3;

base::Status InstallLogger(std::string_view level_text) {
  auto level = base::ParseLevel(level_text);
  if (!level) return base::Fail(level.error());
  base::SetDefaultLogger(
      std::make_unique<base::Logger>(base::StderrSink(), *level, base::SystemClock()));
  return {};
}

// Warns when the certificate is due for rotation or cannot be read; renews nothing.
void CheckCert(const std::string& cert_pem) {
  auto check = transport::CertRenewalDue(cert_pem, std::chrono::system_clock::now());
  if (check.expiry == std::chrono::system_clock::time_point{}) {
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

base::Status RunCLI(const std::vector<std::string>& args) {
  std::string usage;
  auto flags = ParseFlags(args, &usage);
  if (!flags) {
    std::fputs(usage.c_str(), stderr);
    return base::Fail(flags.error());
  }
  return Run(flags->config);
}

base::Status Run(const std::string& config_path) {
  // Configuration and logger.
  auto cfg = config::Load(config_path);
  if (!cfg) return base::Failw(cfg.error(), "config {}", config_path);
  if (auto s = InstallLogger(cfg->log_level); !s) return base::Failw(s.error(), "config");
  auto kek = cfg->KEKBytes();
  if (!kek) return base::Failw(kek.error(), "config");

  // The store and the server's certificate. An empty path would open a temporary database
  // that vanishes at exit, which is never what an operator meant.
  if (cfg->db_path.empty()) {
    return base::Fail(
        "open store: db_path is empty; set it in the configuration file to the path of the "
        "SQLite database file (its directory also holds server.crt and server.key)");
  }
  auto opened = store::Store::Open(cfg->db_path, cfg->cidr_pool);
  if (!opened) return base::Failw(opened.error(), "open store");
  std::shared_ptr<store::Store> st = std::move(*opened);
  auto cert = st->ServerCert();
  if (!cert) return base::Failw(cert.error(), "server cert");
  auto key_pem = st->ServerKeyPEM();
  if (!key_pem) return base::Failw(key_pem.error(), "server key");
  base::LogInfo("server cert", {{"fingerprint", cert->Fingerprint}});

  // Certificate check and audit pruning, now and every 24 hours.
  CheckCert(cert->PEM);
  auto retention = config::AuditRetention(*cfg);
  if (!retention) return base::Failw(retention.error(), "config");
  PruneAudit(*st, *retention);
  const base::Context forever = base::Context::Background();
  std::thread([st, cert_pem = cert->PEM, retention = *retention, forever] {
    for (;;) {
      forever.WaitFor(kCertAuditInterval);
      CheckCert(cert_pem);
      PruneAudit(*st, retention);
    }
  }).detach();

  // The advertised addresses must fit into a join blob.
  if (auto s = joinblob::CheckAdvertised(cfg->advertise_http, cfg->advertise_quic,
                                         cert->Fingerprint);
      !s) {
    return base::Fail(s.error());
  }
  // The SSH CA and the gate's host key, only with ssh_listen.
  auto gate = SetupSSHGate(*kek, *cfg);
  if (!gate) return base::Fail(gate.error());

  // The live host registry and the wake hub.
  auto reg = std::make_shared<registry::Registry>();
  auto hub = std::make_shared<hub::Hub>();

  // The API (its sign-in discovers the provider at the first sign-in, not here).
  std::shared_ptr<api::API> rest = api::API::New(APIConfig(*cfg, cert->Fingerprint), *st, *reg, *hub);

  // The agents' QUIC listener.
  auto tls = transport::ServerTLS(cert->PEM, *key_pem);
  if (!tls) return base::Failw(tls.error(), "server tls");
  // Empty: every interface, on a port the system picks (the log line below names it).
  const std::string quic_addr = cfg->quic_listen.empty() ? ":0" : cfg->quic_listen;
  auto listened = transport::Listen(quic_addr, *tls, transport::SyncQUICConfig());
  if (!listened) return base::Failw(listened.error(), "quic listen");
  std::shared_ptr<transport::Listener> quic = std::move(*listened);

  WireAPI(gate->get(), *rest);

  auto max_age = config::CredentialMaxAge(*cfg);
  if (!max_age) return base::Failw(max_age.error(), "config");
  if (*max_age > base::Duration::zero()) {
    base::LogWarn(
        "host credentials expire by age; nothing renews them, so each host must be "
        "re-enrolled before it elapses",
        {{"credential_max_age", *max_age}});
  }

  // The server end of the agent link.
  auto sync = std::make_shared<syncsvc::Service>(*st, *reg, *hub, cfg->host_secret, *max_age);
  WireSync(gate->get(), *sync);
  auto delegations = StartDelegations(gate->get(), *rest);
  rest->SetConsoleDialer(api::SyncConsoleDialer(sync));

  auto fatal = std::make_shared<FatalQueue>(kFatalQueueCapacity);

  // The QUIC accept task.
  // The bound address: the port the system picked, when it picked one.
  std::thread([quic, sync, st, reg, hub, fatal, forever, addr = quic->Addr()] {
    base::LogInfo("quic listening", {{"addr", addr}});
    auto s = sync->Serve(forever, *quic);
    fatal->Post(base::Error::Wrap("quic serve", s ? base::Error("accept loop ended") : s.error()));
  }).detach();

  // The API's background sweeps, for the life of the process.
  std::thread([rest, forever] { rest->StartBackground(forever); }).detach();

  // The root router.
  httpserver::Router router;
  std::vector<base::Status> routes;
  routes.push_back(router.Handle("/livez", health::Live()));
  // The store lives until the process ends.
  routes.push_back(
      router.Handle("/readyz", health::Ready(health::kReadyTimeout, {health::DBCheck(*st)})));
  // The web console answers every path no other route takes.
  routes.push_back(router.Handle("/", web::Handler()));
  routes.push_back(MountAPI(*rest, router));
  for (auto& r : routes) {
    if (!r) return base::Failw(r.error(), "http routes");
  }

  // Signals.
  auto dispatcher = base::SignalDispatcher::Start();
  if (!dispatcher) return base::Failw(dispatcher.error(), "signals");
  const base::Context signalled = forever.WithCancel();
  auto on_int = (*dispatcher)->Subscribe(SIGINT, [signalled](int) { signalled.Cancel(); });
  auto on_term = (*dispatcher)->Subscribe(SIGTERM, [signalled](int) { signalled.Cancel(); });

  // Release polling, unless the manifest URL is configured empty.
  const std::string manifest_url =
      cfg->release_manifest_url.value_or(std::string(release::DefaultManifestURL));
  std::shared_ptr<release::Client> releases;
  // What the API was handed by pointer; lives until start-up's function returns, after the
  // HTTP server has drained.
  std::vector<std::shared_ptr<void>> keep_alive;
  if (!manifest_url.empty()) {
    releases = std::make_shared<release::Client>(manifest_url);
    auto source = std::make_shared<ReleaseSourceOf>(releases);
    rest->SetReleaseSource(source.get());
    keep_alive.push_back(source);
    std::thread([releases, signalled] {
      releases->Poll(signalled, release::PollInterval, [](const base::Error& err) {
        base::LogWarn("release manifest refresh failed", {{"err", err}});
      });
    }).detach();
  }
  auto upgrader = std::make_shared<AgentUpgraderOf>(sync);
  rest->SetAgentUpgrader(upgrader.get());
  keep_alive.push_back(upgrader);
  covsnap::Install(signalled, **dispatcher);

  // HTTP.
  httpserver::Options http_opts;
  http_opts.address = config::HTTPListenAddress(*cfg);
  http_opts.header_read_timeout = kHTTPReadHeaderTimeout;
  http_opts.idle_timeout = kHTTPIdleTimeout;
  http_opts.decorate =
      httpserver::SecurityHeaders(httpserver::ContentSecurityPolicy(web::InlineScriptHashes()));
  http_opts.inspect_head = [router](const httpserver::Request& head) {
    return router.Inspect(head);
  };
  auto http = std::make_shared<httpserver::Server>(http_opts, router);
  std::thread([http, fatal, addr = http_opts.address] {
    base::LogInfo("http listening", {{"addr", addr}});
    auto s = http->Serve();
    if (!s && !s.error().Is(httpserver::ErrServerClosed)) {
      fatal->Post(base::Error::Wrap("http serve", s.error()));
    }
  }).detach();

  // Wait for a signal or a fatal error.
  if (auto err = fatal->Wait(signalled)) return base::Fail(*err);
  base::LogInfo("shutting down");
  if (auto s = http->Shutdown(base::Context::Background().WithTimeout(kShutdownDrain)); !s) {
    base::LogWarn("http graceful shutdown", {{"err", s.error()}});
  }
  rest->Close();
  return {};
}

}  // namespace tarno::server::boot
