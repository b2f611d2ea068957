// The running tarno-server: every long-lived object of the process, the start-up that
// creates them in a fixed order and the shutdown that stops them in the reverse order.
//
// Start runs one step per subsystem, in order: configuration and logger, store and
// certificate, the daily certificate and audit task, the advertised-address check and the
// SSH CA (with ssh_listen), the registry, hub and API, the QUIC listener, the sync service
// with the delegation keyring and its sweep task, the SSH jump gate (with ssh_listen), the
// QUIC accept task, the API's sweep
// task, the root router, the signal subscriptions, release polling, the coverage dump,
// HTTP. A step that fails ends Start with its error; what earlier steps started keeps
// running until Stop (the process usually exits first). Wait blocks until the signal
// context ends or an accept task posts a fatal error. Stop undoes the steps that ran, last
// first: HTTP drains (up to the given limit), then the coverage dump, the release poller,
// the signal subscriptions, the API's sweeps, the QUIC accept task, the gate (its accept
// task, connections, tunnels and audit writer), the delegation sweeps, every agent session,
// the API, the daily task; every thread the Server started has been
// joined when Stop returns.
//
// Thread-safety: Start, Wait and Stop from one thread (the program's main thread), in that
// order; Stop may follow a failed Start. Owns every object it creates; borrows the Env.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/signals.h"
#include "internal/base/taskgroup.h"
#include "internal/covsnap/covsnap.h"
#include "internal/server/api/api.h"
#include "internal/server/boot/api.h"
#include "internal/server/boot/fatal.h"
#include "internal/server/boot/gate_listener.h"
#include "internal/server/boot/gate_store.h"
#include "internal/server/boot/sshgate.h"
#include "internal/server/config/config.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/httpserver/server.h"
#include "internal/server/hub/hub.h"
#include "internal/server/registry/registry.h"
#include "internal/server/release/release.h"
#include "internal/server/store/store.h"
#include "internal/server/syncsvc/syncsvc.h"
#include "internal/transport/quic.h"

namespace tarno::server::boot {

// What the program hands the server: its streams, its signals and its clock.
struct Env {
  std::function<void(std::string_view)> err;  // standard error: the flag set's usage texts
  base::Sink log;  // where log records go; default: standard error
  // Delivers SIGINT and SIGTERM (the shutdown) and SIGUSR1 (the execution-count dump).
  base::SignalDispatcher* signals = nullptr;
  // The log's time stamps, the certificate check, delegations' expiry; default: SystemClock().
  const base::Clock* clock = nullptr;
};

class Server {
 public:
  explicit Server(Env& env);
  // Stops what is still running, with no drain.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start-up for the configuration file at `config_path`; the error names the step that
  // failed ("config <path>: <cause>", "open store: <cause>", "quic listen: <cause>", ...).
  base::Status Start(const std::string& config_path);

  // Blocks until a SIGINT or SIGTERM (none) or a fatal error of an accept task (that
  // error: "ssh gate serve: <cause>", "quic serve: <cause>", "http serve: <cause>").
  base::Status Wait();

  // The shutdown: HTTP drains for at most `drain` ("http graceful shutdown" is logged when
  // it runs out), then everything else stops in reverse start order. Idempotent.
  void Stop(base::Duration drain);

  // Ends Wait as a signal would. For in-process callers (tests).
  void RequestStop();

  // The bound listener addresses, "ip:port"; "" before their steps.
  std::string QUICAddr() const;
  std::string HTTPAddr() const;
  std::string SSHAddr() const;  // "" without ssh_listen

 private:
  // The steps of Start, in order.
  base::Status LoadConfig(const std::string& config_path);
  base::Status OpenStore();
  base::Status StartCertAudit();
  base::Status CheckAdvertised();
  void CreateAPI();
  base::Status ListenQUIC();
  base::Status CreateSync();
  base::Status StartGate();
  void StartQUICAccept();
  void StartAPISweeps();
  base::Status BuildRouter();
  mcphttp::Deps MCPDeps();
  void ArmSignals();
  void StartReleasePoller();
  void InstallCoverageDump();
  void StartHTTP();

  Env& env_;
  const base::Clock& clock_;
  // Ends every task that waits on it; Stop cancels it once HTTP has drained.
  const base::Context life_;
  // Ends with the first SIGINT or SIGTERM, or with life_.
  const base::Context signalled_;
  base::TaskGroup tasks_;  // every thread the Server starts
  bool stopped_ = false;

  std::optional<config::Config> cfg_;
  std::string kek_;
  std::shared_ptr<store::Store> store_;
  std::string cert_pem_, cert_fingerprint_, key_pem_;
  std::shared_ptr<const SSHGateSetup> gate_;  // null without ssh_listen
  // Declared before what borrows them (the API), so destroyed after it.
  std::shared_ptr<delegation::Keyring> delegations_;
  std::unique_ptr<ReleaseSourceOf> release_source_;
  std::unique_ptr<AgentUpgraderOf> upgrader_;
  std::unique_ptr<registry::Registry> registry_;
  std::unique_ptr<hub::Hub> hub_;
  std::unique_ptr<api::API> api_;
  std::unique_ptr<transport::Listener> quic_;
  std::unique_ptr<syncsvc::Service> sync_;
  FatalQueue fatal_;
  // The gate borrows the store, the sync service and the fatal queue: declared after them.
  std::unique_ptr<GateStore> gate_store_;
  std::unique_ptr<RunningGate> gate_run_;
  // The MCP endpoint's view of the store (its VM look-up); borrows the store.
  std::unique_ptr<GateStore> mcp_store_;
  httpserver::Router router_;
  base::SignalDispatcher::Subscription on_int_, on_term_;
  std::unique_ptr<release::Client> releases_;
  covsnap::Stop stop_coverage_;
  std::unique_ptr<httpserver::Server> http_;
};

}  // namespace tarno::server::boot
