/*
 * Brings up a server and an agent as child processes in a private directory and drives them over
 * HTTP. Boot puts what both programs read from disk (database rows, agent identity, configuration)
 * in place before it starts either, and the server comes first because the agent counts as started
 * only when the server's API lists its host online. Later operations send requests through Call,
 * and changes of power or agent state are complete only once polling that API shows them. Teardown
 * stops the agent, then the server, and needs the directory until the leftover fakes have been
 * found.
 */
#include "test/e2e/consolechain.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "internal/agent/state/state.h"
#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/wait_testutil.h"
#include "internal/server/hosttoken/hosttoken.h"
#include "test/e2e/fleet.h"
#include "tools/fakehv/fakehv_testutil.h"

namespace tarno::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One MiB of filler, both served as the base image and hashed into the server's configuration, so
// the body and its digest agree.
const std::string kImage(1 << 20, 'i');

// Kills `pid` when it is still one of this chain's fakes.
void KillFake(long pid) {
  // kill() gives zero and negative ids a wider meaning: 0 signals the caller's own process group
  // and -1 every process it may signal.
  if (pid <= 0) return;
  const std::string cmdline =
      base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  // The pid comes from a log and may belong to another program by now. A process that has gone
  // reads as an empty command line and is skipped as well.
  if (cmdline.find("tarno-fakehv") == std::string::npos) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  tools::fakehv::testutil::WaitExit(static_cast<pid_t>(pid), 5s);
}

}  // namespace

base::Result<std::unique_ptr<ConsoleChain>> ConsoleChain::Start(bool debug_log) {
  std::unique_ptr<ConsoleChain> c(new ConsoleChain());
  // Failing here destroys `c`, so the destructor stops whatever Boot had started and removes the
  // directory. It must therefore cope with members that were never set.
  if (auto st = c->Boot(debug_log); !st) return base::Fail(st.error());
  return c;
}

base::Status ConsoleChain::Boot(bool debug_log) {
  // The pid separates test processes and the counter separates chains within one, giving names
  // such as tc1234-1 and tc1234-2. An old directory can still carry the same name when a pid is
  // reused, hence the removal first.
  static std::atomic<int> n{0};
  dir_ = fs::path("/tmp") / fmt::format("tc{}-{}", ::getpid(), ++n);
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "fakehv");
  // The agent hands its environment to the hypervisors it starts.
  ::setenv("FAKEHV_DIR", (dir_ / "fakehv").c_str(), 1);
  if (!base::WriteFileAtomic((dir_ / "fw").string(), "firmware", 0600)) {
    return base::Fail("write firmware");
  }
  images_.Route("/base.img", httpget::testutil::Reply::Body(200, kImage));

  // This handle stays open beside the server process, which works on the same database file;
  // OtherTenantToken writes through it later.
  auto st = server::store::Store::Open((dir_ / "tarno.db").string(), kPool);
  if (!st) return base::Fail(st.error());
  st_ = std::move(*st);
  auto enrolled = EnrollHost(*st_);
  if (!enrolled) return base::Fail(enrolled.error());
  tenant_ = enrolled->tenant;
  host_id_ = enrolled->host.ID;
  auto token = st_->CreateAPIToken(tenant_, "console", {});
  if (!token) return base::Fail(token.error());
  token_ = token->Secret;
  if (auto ok = st_->AddTenantUserCA(tenant_, kUserCA, "", "laptop", "e2e"); !ok) {
    return base::Fail(ok.error());
  }

  // Both ports are fixed before anything is written, because the agent's saved identity and the
  // server's configuration must name the same QUIC address.
  http_port_ = FreePort();
  quic_ = "127.0.0.1:" + std::to_string(FreePort(true));
  auto agent_st = agent::state::Store::Open((dir_ / "agent").string());
  if (!agent_st) return base::Fail(agent_st.error());
  // Writing the identity into the agent's state directory takes the place of a join: the agent
  // finds its host id, credential and the server's certificate pin there when it starts.
  auto saved = agent_st->SaveIdentity(
      {.HostID = host_id_,
       .Credential = server::hosttoken::Mint(kHostSecret, host_id_, enrolled->host.CredGeneration,
                                             std::chrono::system_clock::now()),
       .BridgeCIDR = enrolled->host.BridgeCIDR,
       .ServerQUICAddr = quic_,
       .ServerCertSHA256 = enrolled->pin});
  if (!saved) return base::Fail(saved.error());

  // The fragment begins with a comma because ServerConfig splices it in after other members of a
  // JSON object. With debug_log it reads ,"log_level":"debug","default_images":{...}.
  const std::string images = std::string(debug_log ? ",\"log_level\":\"debug\"" : "") +
                             ",\"default_images\":{\"amd64\":{\"url\":\"" +
                             images_.URL("/base.img") + "\",\"sha256\":\"" +
                             base::Sha256Hex(kImage) + "\"}}";
  const std::string config = (dir_ / "server.json").string();
  const std::string http = "127.0.0.1:" + std::to_string(http_port_);
  if (!base::WriteFileAtomic(config, ServerConfig(http, quic_, (dir_ / "tarno.db").string(), images),
                             0600)) {
    return base::Fail("write server configuration");
  }
  server_ = std::make_unique<Process>(
      std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", config});
  // Both listeners have to be up before StartAgent: the agent connects to the QUIC address, and
  // WaitOnline asks the HTTP port.
  if (!server_->WaitForLine("INFO http listening", 20s)) {
    return base::Failf("server did not start: {}", server_->Stderr());
  }
  if (!server_->WaitForLine("INFO quic listening", 20s)) {
    return base::Failf("server did not listen for agents: {}", server_->Stderr());
  }
  return StartAgent();
}

bool ConsoleChain::WaitOnline(bool online) {
  return base::testutil::WaitUntil(
      [&] {
        // A failed request or an unreadable body counts as "not yet" and is tried again 50 ms
        // later, until the 30 s run out.
        auto r = Call("GET", "/api/v1/hosts");
        if (!r || r->status != 200) return false;
        auto hosts = json::parse(r->body, nullptr, false);
        if (!hosts.is_array()) return false;
        for (const auto& h : hosts) {
          // A missing `online` field reads as offline, but a host absent from the list satisfies
          // neither wait, so StopAgent cannot mistake a vanished host for an offline one.
          if (h.value("id", "") == host_id_) return h.value("online", false) == online;
        }
        return false;
      },
      30s, 50ms);
}

base::Status ConsoleChain::StartAgent() {
  // The new process is constructed before the assignment drops the old one, so a running agent
  // must be stopped first or two would share the state directory. A restart reuses that directory
  // and with it the saved identity.
  agent_ = std::make_unique<Process>(std::vector<std::string>{
      BuiltProgram("cmd/tarno-agent/tarno-agent"), "--state-dir", (dir_ / "agent").string(),
      "--bootstrap-url", "", "--ch-bin", BuiltProgram("tools/fakehv/tarno-fakehv"), "--firmware",
      (dir_ / "fw").string()});
  if (!WaitOnline(true)) {
    return base::Failf("host not online: {}\n{}", server_->Stderr(), agent_->Stderr());
  }
  return {};
}

base::Status ConsoleChain::StopAgent() {
  if (!agent_) return {};
  agent_->Signal(SIGTERM);
  // The Process object is kept after the exit, so the stopped agent's output can still be read.
  if (agent_->Wait(20s) != 0) return base::Failf("agent did not stop cleanly: {}", agent_->Stderr());
  if (!WaitOnline(false)) return base::Fail("host still online after its agent stopped");
  return {};
}

ConsoleChain::~ConsoleChain() {
  if (agent_) {
    agent_->Signal(SIGTERM);
    (void)agent_->Wait(20s);
  }
  agent_.reset();
  server_.reset();
  st_.reset();
  // Runs once the agent is gone and before the directory goes, since the event files in it are the
  // only record of which fakes were started.
  KillHypervisors();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ConsoleChain::KillHypervisors() {
  std::error_code ec;
  // With `ec`, a directory that Boot never got to create gives an empty loop instead of an
  // exception inside the destructor.
  for (const auto& e : fs::directory_iterator(dir_ / "fakehv", ec)) {
    const std::string name = e.path().filename();
    if (!name.ends_with(".events.jsonl")) continue;
    const tools::fakehv::testutil::Events events((dir_ / "fakehv").string(),
                                                 name.substr(0, name.find('.')));
    // A VM booted several times has one start event per boot, so stale pids turn up here and
    // KillFake sorts them out. A missing pid becomes 0, which it ignores.
    for (const auto& ev : events.All()) {
      if (ev.value("event", "") == "start") KillFake(ev.value("pid", 0L));
    }
  }
}

std::optional<HttpResponse> ConsoleChain::Call(const std::string& method, const std::string& path,
                                               const std::string& body, const std::string& token) {
  return HttpRequest(http_port_, method, path, body,
                     "Authorization: Bearer " + (token.empty() ? token_ : token) + "\r\n",
                     "127.0.0.1:" + std::to_string(http_port_));
}

// Has three outcomes: an error when the list could not be read, JSON null when the VM is not in
// it, and otherwise its row. Callers have to test for both of the first two.
base::Result<json> ConsoleChain::VMRow(const std::string& id) {
  auto r = Call("GET", "/api/v1/vms");
  if (!r || r->status != 200) return base::Fail("GET /api/v1/vms failed");
  auto vms = json::parse(r->body, nullptr, false);
  if (!vms.is_array()) return base::Fail("GET /api/v1/vms: not a list");
  for (const auto& v : vms) {
    if (v.value("id", "") == id) return v;
  }
  return json(nullptr);
}

base::Result<std::string> ConsoleChain::CreateVM(const std::string& name, const json& fakehv) {
  json body = {{"host_id", host_id_}, {"name", name}, {"vcpus", 1}, {"mem_mb", 256},
               {"disk_gb", 1}};
  // Created stopped, the VM cannot boot before its settings file exists.
  if (!fakehv.is_null()) body["power_state"] = "stopped";
  auto r = Call("POST", "/api/v1/vms", body.dump());
  if (!r || r->status != 201) {
    return base::Failf("create VM: {}", r ? r->status_line + " " + r->body : "no answer");
  }
  const std::string id = json::parse(r->body).value("id", "");
  if (!fakehv.is_null()) {
    // Configured before its first boot: the fake reads its settings when it starts.
    tools::fakehv::testutil::WriteFaults((dir_ / "fakehv").string(), id, fakehv);
  }
  // Without settings this call mainly serves as the wait for ready.
  if (auto st = Power(id, true); !st) return base::Fail(st.error());
  return id;
}

base::Status ConsoleChain::Power(const std::string& vm, bool running) {
  const std::string state = running ? "running" : "stopped";
  auto r = Call("PATCH", "/api/v1/vms/" + vm, json{{"power_state", state}}.dump());
  if (!r || r->status != 204) {
    return base::Failf("power {}: {}", state, r ? r->status_line + " " + r->body : "no answer");
  }
  // A 204 only says the request was accepted. The reported lifecycle shows the effect, and it
  // calls a running VM "ready".
  const std::string want = running ? "ready" : "stopped";
  std::string last;
  const bool reached = base::testutil::WaitUntil(
      [&] {
        auto row = VMRow(vm);
        if (!row || row->is_null()) return false;
        // Keeps the latest row for the error message; it stays empty if the VM was never listed.
        last = row->dump();
        return row->value("lifecycle", "") == want;
      },
      60s, 50ms);
  if (!reached) {
    return base::Failf("vm {} not {}: {}\n{}", vm, want, last, agent_->Stderr());
  }
  return {};
}

base::Result<std::string> ConsoleChain::Ticket(const std::string& token) {
  auto r = Call("POST", "/api/v1/stream-tickets", "", token);
  if (!r || r->status != 201) {
    return base::Failf("mint ticket: {}", r ? r->status_line + " " + r->body : "no answer");
  }
  auto j = json::parse(r->body, nullptr, false);
  // A body that does not parse yields a discarded value, which is not an object, so it ends here
  // too.
  if (!j.is_object() || !j.contains("ticket")) return base::Failf("mint ticket: {}", r->body);
  return j["ticket"].get<std::string>();
}

std::string ConsoleChain::ConsolePath(const std::string& vm, const std::string& ticket) {
  // The ticket is inserted without URL escaping, so it must consist of characters a query can
  // carry.
  return "/api/v1/vms/" + vm + "/console/ws?ticket=" + ticket;
}

std::string ConsoleChain::Origin() const {
  return "http://127.0.0.1:" + std::to_string(http_port_);
}

base::Result<std::unique_ptr<WsClient>> ConsoleChain::Open(const std::string& vm) {
  auto ticket = Ticket();
  if (!ticket) return base::Fail(ticket.error());
  return WsClient::Dial(http_port_, ConsolePath(vm, *ticket), Origin());
}

base::Result<std::string> ConsoleChain::OtherTenantToken() {
  auto tenant = st_->CreateTenantForIdentity("https://issuer.test", "bob", "bob@example.test");
  if (!tenant) return base::Fail(tenant.error());
  auto token = st_->CreateAPIToken(tenant->ID, "bob", {});
  if (!token) return base::Fail(token.error());
  return token->Secret;
}

}  // namespace tarno::e2e
