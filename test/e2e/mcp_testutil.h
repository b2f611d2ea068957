// The fleet behind the MCP endpoint's black-box tests, and the official MCP client that
// drives it.
//
// `McpFleet` starts one tarno-server with the SSH jump gate (and a gate name), two tenants
// ("alice" with three hosts, "bob" with one), a personal access token for each and a browser
// session for alice, and one tarno-fakeagent per host whose guests are real sshds (guest.h);
// the three hosts of alice differ in what their guests' "cloud-init" exits with (0, 2, 1).
// The store is filled before the server starts; everything else goes through the server.
//
// `RunDriver` runs mcpclient/driver.mjs (the official TypeScript SDK) with a script and
// returns the lines it printed.
//
// Thread-safety: one test thread uses a fleet; the agents' processes are its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/e2e/http.h"
#include "test/e2e/process.h"

namespace tarno::e2e::testutil {

// The node program and the installed client; empty text when both are there, else why not.
std::string DriverMissing();

// What one run of the driver printed.
struct DriverRun {
  int status = -1;  // the node process's exit status (-1: it did not end in time)
  std::vector<nlohmann::json> lines;
  std::string stderr_text;

  // The first line with "step" equal to `step` (null when none).
  nlohmann::json Step(const std::string& step) const;
  // The "call" line with `label` (null when none).
  nlohmann::json Call(const std::string& label) const;
  // Everything printed, for failure messages.
  std::string Dump() const;
};

// Runs the driver with `script` (written to `script_path`). With `on_line`, every line is
// passed to it as it arrives (for tests that act while a call is in flight).
DriverRun RunDriver(const std::string& script_path, const nlohmann::json& script,
                    const std::function<void(const nlohmann::json&)>& on_line = nullptr);

// A call step for a driver script.
nlohmann::json CallStep(const std::string& label, const std::string& tool, nlohmann::json args,
                        bool progress = false);

// The one text item of a tool result ("" when the result holds none).
std::string ResultText(const nlohmann::json& call);
// True when the call came back as a tool result with "isError" true.
bool IsToolError(const nlohmann::json& call);

struct Tenant {
  std::string id;
  std::string token;    // a personal access token
  std::string session;  // a browser session ("tarno_session" cookie value); alice only
};

struct FleetHost {
  std::string id, name;
  std::string tenant;
  int cloud_init_status = 0;  // what its guests' "cloud-init" exits with
  int64_t cred_generation = 1;
  std::unique_ptr<Process> agent;
};

class McpFleet {
 public:
  // Why the fleet cannot run here (not root, no sshd unpacked, no node); empty when it can.
  static std::string Unavailable();

  // Starts everything; a failure is reported through gtest assertions and leaves `ok()`
  // false.
  void Start();
  void Stop();
  bool ok() const { return ok_; }

  int http_port() const { return http_port_; }
  std::string mcp_url() const { return "http://127.0.0.1:" + std::to_string(http_port_) + "/mcp"; }
  const std::string& gate_name() const { return gate_name_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // A directory every guest user may write to (the guests' sshds run on this machine).
  std::string GuestDir() const { return Path("guestfiles"); }

  const Tenant& alice() const { return alice_; }
  const Tenant& bob() const { return bob_; }
  FleetHost& host(const std::string& name);

  // A REST call with a tenant's token.
  std::optional<HttpResponse> Api(const Tenant& t, const std::string& method,
                                  const std::string& path, const std::string& body = "");
  // A driver script skeleton for `t` (token auth), no steps yet.
  nlohmann::json Script(const Tenant& t) const;

  // A new Ed25519 key pair at Path(name) and Path(name).pub; the public line.
  std::string KeyGen(const std::string& name, const std::string& comment = "");
  // Signs the public key line `pub` with the CA at Path(ca) for "ubuntu", as the delegation
  // recipe does; the certificate line.
  std::string SignDelegation(const std::string& ca, const std::string& pub);

  Process& server() { return *server_; }

 private:
  void StartAgent(FleetHost& h);

  bool ok_ = false;
  std::filesystem::path dir_;
  std::string pin_, quic_, gate_name_ = "gate.tarno.test";
  int http_port_ = 0;
  Tenant alice_, bob_;
  std::vector<std::unique_ptr<FleetHost>> hosts_;
  std::unique_ptr<Process> server_;
  int keys_ = 0;
};

}  // namespace tarno::e2e::testutil
