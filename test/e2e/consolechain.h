// The whole console chain for black-box tests and the console benchmark: the real
// tarno-server (a tenant with a personal access token and a user CA, and a host enrolled
// for it, made in its database before it starts), the real tarno-agent serving that host
// with tarno-fakehv as its hypervisor, and an HTTP server holding the VMs' base image. VMs
// are made through the API; consoles are opened as a browser opens them: a stream ticket
// minted through the API, then the WebSocket with the ticket in the query.
//
// The agent sets up host networking, so the caller runs as root in a network namespace of
// its own (tarno_netns_test, or the benchmark's run.sh).
//
// Thread-safety: Start, StartAgent, StopAgent and the destructor from one thread; Call,
// Ticket and Open from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/httpget/testserver_testutil.h"
#include "internal/server/store/store.h"
#include "test/e2e/http.h"
#include "test/e2e/process.h"
#include "test/e2e/wsclient.h"

namespace tarno::e2e {

class ConsoleChain {
 public:
  // Starts the server and the agent in a fresh directory under /tmp (short, for the Unix
  // sockets under it) and waits until the host is online. With `debug_log` the server logs
  // at debug level (each console session's end); benchmarks measure it without.
  static base::Result<std::unique_ptr<ConsoleChain>> Start(bool debug_log = true);
  ~ConsoleChain();  // stops the programs and kills the fakes they left
  ConsoleChain(const ConsoleChain&) = delete;
  ConsoleChain& operator=(const ConsoleChain&) = delete;

  // An API call with the tenant's token (or `token`); nullopt when no answer came.
  std::optional<HttpResponse> Call(const std::string& method, const std::string& path,
                                   const std::string& body = "", const std::string& token = "");

  // Creates a small VM through the API and waits until it is reported ready; its id.
  // `fakehv` (when not null) is written as the VM's tarno-fakehv settings before it boots:
  // the VM is created stopped, configured, then powered on.
  base::Result<std::string> CreateVM(const std::string& name,
                                     const nlohmann::json& fakehv = nullptr);
  // Sets the VM's desired power state and waits until the report shows it.
  base::Status Power(const std::string& vm, bool running);

  // A stream ticket minted with `token` (default: the tenant's).
  base::Result<std::string> Ticket(const std::string& token = "");
  // The console path of `vm` with `ticket` in the query.
  static std::string ConsolePath(const std::string& vm, const std::string& ticket);
  // The Origin a browser on the server's own address sends.
  std::string Origin() const;
  // Opens the console of `vm` as a browser: a fresh ticket, the server's own Origin.
  base::Result<std::unique_ptr<WsClient>> Open(const std::string& vm);

  // Another tenant with a token of its own; its token.
  base::Result<std::string> OtherTenantToken();

  // Stops the agent (SIGTERM) and waits until the API shows its host offline.
  base::Status StopAgent();
  // Starts the agent and waits until the API shows its host online.
  base::Status StartAgent();

  Process& server() { return *server_; }
  Process& agent() { return *agent_; }
  int http_port() const { return http_port_; }
  // The tenant's personal access token.
  const std::string& token() const { return token_; }
  const std::string& host_id() const { return host_id_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The agent's process id, for measuring it.
  pid_t agent_pid() const { return agent_ ? agent_->pid() : -1; }
  pid_t server_pid() const { return server_ ? server_->pid() : -1; }

 private:
  ConsoleChain() = default;
  base::Status Boot(bool debug_log);
  bool WaitOnline(bool online);
  base::Result<nlohmann::json> VMRow(const std::string& id);
  void KillHypervisors();

  std::filesystem::path dir_;
  std::unique_ptr<server::store::Store> st_;
  httpget::testutil::TestServer images_;
  std::string tenant_, token_, host_id_, quic_;
  int http_port_ = 0;
  std::unique_ptr<Process> server_, agent_;
};

}  // namespace tarno::e2e
