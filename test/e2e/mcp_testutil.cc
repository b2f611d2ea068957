/*
 * Builds a throwaway fleet for tests and runs the node program that acts as its client. Start
 * fills the store, then launches the server on that file, then one agent per host, and ends once
 * both tenants see their hosts online. Script and CallStep shape the JSON that RunDriver hands to
 * the node program; the printed lines come back in a DriverRun, from which Step and Call pick
 * entries for ResultText and IsToolError to read. Start has to run before host, Api and Script
 * give useful answers, and Stop ends the agents before the server they talk to.
 */
#include "test/e2e/mcp_testutil.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/store/store.h"
#include "internal/sshkey/sshkey_testutil.h"
#include "test/e2e/fleet.h"

namespace tarno::e2e::testutil {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using sshkey::testutil::RunTool;

namespace {

// Dumping a JSON string adds the quotes and the escapes, so a path holding a quote or backslash
// can still be spliced into hand-built config text. Text that is not valid UTF-8 makes dump throw.
std::string Quoted(const std::string& s) { return json(s).dump(); }

const std::string kClientDir = TARNO_MCPCLIENT_DIR;
const std::string kSshdDir = TARNO_GUEST_SSHD_DIR;
// Agents report an agent version that certifies guests' host keys, so every host is
// placeable.
const std::string kAgentVersion = "v0.0.9";

}  // namespace

std::string DriverMissing() {
  if (FindOnPath("node").empty()) return "node is not installed: run scripts/setup.sh";
  if (!fs::exists(fs::path(kClientDir) / "node_modules/@modelcontextprotocol/sdk")) {
    return "the MCP client is not installed: run scripts/setup.sh";
  }
  return "";
}

// Returns a copy of the first match, and the nullptr at the end becomes a JSON null. The lines
// must be JSON objects, because value() throws on other kinds.
json DriverRun::Step(const std::string& step) const {
  for (const auto& l : lines) {
    if (l.value("step", "") == step) return l;
  }
  return nullptr;
}

// Labels come from CallStep. When two calls share a label only the first is found, so a script
// needs distinct labels to tell its calls apart.
json DriverRun::Call(const std::string& label) const {
  for (const auto& l : lines) {
    if (l.value("step", "") == "call" && l.value("label", "") == label) return l;
  }
  return nullptr;
}

// Only the JSON lines are cut: one of 5000 bytes shows its first 2000 and an ellipsis, while the
// standard error text is added whole.
std::string DriverRun::Dump() const {
  std::string out = "status " + std::to_string(status) + "\n";
  for (const auto& l : lines) {
    std::string text = l.dump();
    if (text.size() > 2000) text = text.substr(0, 2000) + "…";
    out += text + "\n";
  }
  return out + stderr_text;
}

// Failures here are EXPECTs, since a function that returns a value cannot use ASSERT. The caller
// gets whatever was gathered and still has to look at status.
DriverRun RunDriver(const std::string& script_path, const json& script,
                    const std::function<void(const json&)>& on_line) {
  DriverRun run;
  // Mode 0600 because a script made by McpFleet::Script carries the tenant's access token.
  EXPECT_TRUE(base::WriteFileAtomic(script_path, script.dump(), 0600));
  Process node({FindOnPath("node"), kClientDir + "/driver.mjs", script_path});
  if (on_line) {
    // The predicate returns false for each line, so this is a loop over the output rather than a
    // search: it ends when standard output closes or after 600 seconds. The callback runs with the
    // Process lock held, so reading of further output pauses while on_line works.
    node.WaitForLineWhere(
        Output::kStdout,
        [&](const std::string& line) {
          json j = json::parse(line, nullptr, false);
          if (!j.is_discarded()) on_line(j);
          return false;
        },
        600s);
  }
  // This limit starts afresh after the one above, so a run with on_line may take up to 1200
  // seconds. At the deadline status is -1, the lines read so far are still parsed, and the child
  // is killed when node goes out of scope.
  run.status = node.Wait(600s).value_or(-1);
  std::istringstream in(node.Stdout());
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line.substr(0, 500);
    if (!j.is_discarded()) run.lines.push_back(std::move(j));
  }
  run.stderr_text = node.Stderr();
  return run;
}

// The progress key is left out entirely when progress is false, rather than being written as
// false.
json CallStep(const std::string& label, const std::string& tool, json args, bool progress) {
  json step = {{"op", "call"}, {"label", label}, {"name", tool}, {"arguments", std::move(args)}};
  if (progress) step["progress"] = true;
  return step;
}

// Accepts the null that Call returns for an unknown label. Exactly one item of type text is
// required: a result with two text items gives "" just as an empty one does.
std::string ResultText(const json& call) {
  if (!call.is_object() || !call.contains("result")) return "";
  const json& content = call["result"].value("content", json::array());
  if (content.size() != 1 || content[0].value("type", "") != "text") return "";
  return content[0].value("text", "");
}

// False also covers a null call and a line without a result, so it does not show that the tool
// succeeded.
bool IsToolError(const json& call) {
  return call.is_object() && call.contains("result") &&
         call["result"].value("isError", false);
}

std::string McpFleet::Unavailable() {
  if (::geteuid() != 0) return "needs root: the guests' sshds run in mount namespaces as another uid";
  if (::access((kSshdDir + "/usr/sbin/sshd").c_str(), X_OK) != 0) {
    return "no sshd under " + kSshdDir + " (scripts/setup.sh unpacks it)";
  }
  return DriverMissing();
}

// The reference stays valid until Stop clears hosts_. An unknown name fails the test but still
// yields the first host, because a reference must name something; so hosts_ must not be empty.
FleetHost& McpFleet::host(const std::string& name) {
  for (auto& h : hosts_) {
    if (h->name == name) return *h;
  }
  ADD_FAILURE() << "no host " << name;
  return *hosts_.front();
}

// Each failed ASSERT returns from here at once, and ok_ is set only by the last statement. Stop
// can follow a start that broke off halfway, as it checks for a missing agent, server and
// directory.
void McpFleet::Start() {
  // Made before any test runs, so named after the process alone.
  dir_ = fs::temp_directory_path() / ("tarno-e2e-mcp-" + std::to_string(::getpid()));
  // Process ids are reused, so an earlier run may have left a directory of the same name.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  fs::create_directories(GuestDir());
  // Set explicitly because the mode given by create_directories is narrowed by the umask.
  fs::permissions(GuestDir(), fs::perms::all);
  // The guests' users must reach it: every directory above is searchable.
  ::chmod(dir_.c_str(), 0755);

  const std::string db = Path("tarno.db");
  {
    // The handle lives only in this block, so it is gone before the server is started on the same
    // file.
    auto st = server::store::Store::Open(db, kPool);
    ASSERT_TRUE(st) << st.error().Text();
    auto cert = (*st)->ServerCert();
    ASSERT_TRUE(cert) << cert.error().Text();
    pin_ = cert->Fingerprint;
    struct Plan {
      std::string user, host;
      int cloud_init;
    };
    for (const Plan& p : {Plan{"alice", "a-ok", 0}, Plan{"alice", "a-degraded", 2},
                          Plan{"alice", "a-broken", 1}, Plan{"bob", "b-host", 0}}) {
      Tenant& t = p.user == "alice" ? alice_ : bob_;
      // The tenant and its token are made on the first row for a user. Alice's second and third
      // rows find the id set and add only a host; bob's row then makes the second tenant.
      if (t.id.empty()) {
        auto tenant = (*st)->CreateTenantForIdentity("https://issuer.test", p.user,
                                                     p.user + "@example.test");
        ASSERT_TRUE(tenant) << tenant.error().Text();
        t.id = tenant->ID;
        auto tok = (*st)->CreateAPIToken(t.id, "mcp", std::chrono::nanoseconds(0));
        ASSERT_TRUE(tok) << tok.error().Text();
        t.token = tok->Secret;
      }
      auto enroll = (*st)->CreateEnrollmentToken(t.id);
      ASSERT_TRUE(enroll) << enroll.error().Text();
      auto host = (*st)->RedeemEnrollmentToken(*enroll, {.Name = p.host,
                                                         .OS = "linux",
                                                         .Arch = "amd64",
                                                         .Provisioner = "cloudhv",
                                                         .Remote = "127.0.0.1",
                                                         .BridgeCIDR = std::nullopt});
      ASSERT_TRUE(host) << host.error().Text();
      auto h = std::make_unique<FleetHost>();
      h->id = host->ID;
      h->name = p.host;
      h->tenant = t.id;
      h->cloud_init_status = p.cloud_init;
      // StartAgent mints the credential from this generation and the host id, so both are kept as
      // the store returned them.
      h->cred_generation = host->CredGeneration;
      hosts_.push_back(std::move(h));
    }
    auto session = (*st)->CreateSession(alice_.id, std::chrono::hours(1));
    ASSERT_TRUE(session) << session.error().Text();
    alice_.session = *session;
  }

  // QUIC runs over UDP, so this port is probed with a datagram socket, unlike the HTTP and SSH
  // ports below.
  quic_ = "127.0.0.1:" + std::to_string(FreePort(true));
  http_port_ = FreePort();
  const std::string ssh_listen = "127.0.0.1:" + std::to_string(FreePort());
  // The text starts with a comma because these fields are appended after others in the config
  // object. Sixty-four hex digits is the length of a written-out SHA-256.
  const std::string extra =
      ",\"ssh_listen\":" + Quoted(ssh_listen) + ",\"ssh_ca_key\":" + Quoted(Path("ssh_ca")) +
      ",\"ssh_host_key\":" + Quoted(Path("ssh_host")) + ",\"ssh_gate_domain\":" +
      Quoted(gate_name_) + ",\"default_images\":{\"amd64\":{\"url\":\"https://images.test/base.img\"," +
      "\"sha256\":\"" + std::string(64, 'a') + "\"}}";
  const std::string config = Path("server.json");
  ASSERT_TRUE(base::WriteFileAtomic(
      config, ServerConfig("127.0.0.1:" + std::to_string(http_port_), quic_, db, extra), 0600));
  server_ = std::make_unique<Process>(
      std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", config});
  // The wait also ends when standard error closes, so a server that dies early fails here without
  // using up the 30 seconds.
  ASSERT_TRUE(server_->WaitForLine("INFO http listening", 30s)) << server_->Stderr();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!HttpRequest(http_port_, "GET", "/livez")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server_->Stderr();
    // This one call paces the loop and watches the server: nullopt after 20 ms means it still
    // runs, while an exit status stops the start at once.
    ASSERT_EQ(server_->Wait(20ms), std::nullopt) << server_->Stderr();
  }
  for (auto& h : hosts_) StartAgent(*h);
  // Every host online before the tests place VMs on them.
  for (const Tenant* t : {&alice_, &bob_}) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto r = Api(*t, "GET", "/api/v1/hosts");
      ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
      auto hosts = json::parse(r->body, nullptr, false);
      // An empty list must count as not ready, since the loop below would have nothing to turn the
      // flag false. Each tenant gets its own 30 seconds.
      bool all = hosts.is_array() && !hosts.empty();
      for (const auto& h : hosts) all = all && h.value("online", false);
      if (all) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << r->body << server_->Stderr();
      std::this_thread::sleep_for(50ms);
    }
  }
  ok_ = true;
}

// Needs quic_ and pin_ from Start. The credential is minted at the moment of launch, with the
// current time as its last input.
void McpFleet::StartAgent(FleetHost& h) {
  const std::string credential = server::hosttoken::Mint(
      kHostSecret, h.id, h.cred_generation, std::chrono::system_clock::now());
  h.agent = std::make_unique<Process>(std::vector<std::string>{
      BuiltProgram("tools/fakeagent/tarno-fakeagent"), "--addr", quic_, "--pin", pin_,
      "--credential", credential, "--agent-version", kAgentVersion, "--report-interval", "200ms",
      "--guest-sshd", kSshdDir, "--cloud-init-status", std::to_string(h.cloud_init_status)});
}

void McpFleet::Stop() {
  for (auto& h : hosts_) {
    if (h->agent && !h->agent->Wait(0ms)) {
      // A stopped process does not act on SIGTERM until it is continued, so SIGCONT goes first. An
      // agent still running after 20 seconds is killed by the reset below.
      h->agent->Signal(SIGCONT);
      // The agent stops its guests' sshds on its way out.
      h->agent->Signal(SIGTERM);
      h->agent->Wait(20s);
    }
    h->agent.reset();
  }
  hosts_.clear();
  if (server_) {
    server_->Signal(SIGTERM);
    server_->Wait(20s);
    server_.reset();
  }
  // dir_ is empty when Start never ran, and then there is nothing to remove.
  if (!dir_.empty()) fs::remove_all(dir_);
}

std::optional<HttpResponse> McpFleet::Api(const Tenant& t, const std::string& method,
                                          const std::string& path, const std::string& body) {
  return HttpRequest(http_port_, method, path, body,
                     "Authorization: Bearer " + t.token + "\r\nContent-Type: application/json\r\n");
}

json McpFleet::Script(const Tenant& t) const {
  return {{"url", mcp_url()}, {"token", t.token}, {"steps", json::array()}};
}

std::string McpFleet::KeyGen(const std::string& name, const std::string& comment) {
  // ssh-keygen asks before it overwrites a key, which would stall a test that reuses a name, so
  // both old files go first.
  fs::remove(Path(name));
  fs::remove(Path(name + ".pub"));
  auto r = RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", Path(name)});
  EXPECT_EQ(r.code, 0) << r.err;
  auto pub = base::ReadFile(Path(name) + ".pub");
  EXPECT_TRUE(pub);
  return pub ? *pub : "";
}

std::string McpFleet::SignDelegation(const std::string& ca, const std::string& pub) {
  // The counter gives each signing its own files. ssh-keygen puts the certificate beside the
  // public key: delegation-1.pub yields delegation-1-cert.pub, valid for eight hours from now.
  const std::string name = "delegation-" + std::to_string(++keys_);
  EXPECT_TRUE(base::WriteFileAtomic(Path(name + ".pub"), pub + "\n", 0644));
  auto r = RunTool({"ssh-keygen", "-q", "-s", Path(ca), "-I", "tarno-delegation", "-n", "ubuntu",
                    "-V", "+8h", Path(name + ".pub")});
  EXPECT_EQ(r.code, 0) << r.err;
  auto cert = base::ReadFile(Path(name + "-cert.pub"));
  EXPECT_TRUE(cert);
  return cert ? *cert : "";
}

}  // namespace tarno::e2e::testutil
