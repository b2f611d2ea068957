// Black-box tests of enrollment, hosts and VMs through the API: the real tarno-server with
// a tenant, a personal access token and a user CA made in its database before it starts,
// the real tarno-agent joining with a blob the API minted, and tarno-fakeagent on a
// credential from POST /api/v1/enroll.
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/server/store/store.h"
#include "test/e2e/fleet.h"
#include "test/e2e/http.h"
#include "test/e2e/process.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using server::store::Store;

const std::string kUserKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKaP9pAzFtdCHVdyFj+xgTsTFQAtLvuRBYx/tbnWuchS alice@laptop";
// Nothing listens there: an agent that tries to fetch the image fails at once.
const std::string kImageURL = "http://127.0.0.1:9/debian.qcow2";

// Polls `probe` until it holds or `within` passes.
bool Eventually(const std::function<bool()>& probe, std::chrono::milliseconds within) {
  // The probe runs before the clock is checked, so it is tried at least once even with a zero
  // limit, and once more after the last sleep. A slow probe can carry the total past `within`.
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// SetUp only fills the database; each test starts the server itself and adds the agents it needs.
// Those calls are wrapped in ASSERT_NO_FATAL_FAILURE because a failed ASSERT inside a helper
// returns from that helper alone and would let the test run on.
class EnrollE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("tarno-e2e-enroll-");
    // The handle is local, so it is closed again before StartServer launches the program that
    // works on this file.
    auto st = Store::Open(db(), kPool);
    ASSERT_TRUE(st) << st.error().Text();
    auto tenant = (*st)->CreateTenantForIdentity("https://issuer.test", "alice", "alice@example.test");
    ASSERT_TRUE(tenant) << tenant.error().Text();
    tenant_ = tenant->ID;
    auto token = (*st)->CreateAPIToken(tenant_, "e2e", {});
    ASSERT_TRUE(token) << token.error().Text();
    token_ = token->Secret;
    ASSERT_TRUE((*st)->AddTenantUserCA(tenant_, kUserCA, "", "laptop", "e2e"));
    // The certificate lives in the database, so the fingerprint taken here is the one the server
    // will present, and fake agents can be given it as their pin.
    auto cert = (*st)->ServerCert();
    ASSERT_TRUE(cert);
    pin_ = cert->Fingerprint;
  }
  void TearDown() override {
    // Agents stop before the server they are connected to, and the directory goes last because
    // both keep files in it.
    agents_.clear();
    server_.reset();
    fs::remove_all(dir_);
  }

  std::string db() const { return (dir_ / "tarno.db").string(); }

  void StartServer() {
    http_port_ = FreePort();
    quic_ = "127.0.0.1:" + std::to_string(FreePort(true));
    const std::string http = "127.0.0.1:" + std::to_string(http_port_);
    // Sixty-four characters is the length of a SHA-256 in hex. No image arrives from kImageURL, so
    // there is nothing to compare it with.
    const std::string images = ",\"default_images\":{\"amd64\":{\"url\":\"" + kImageURL +
                               "\",\"sha256\":\"" + std::string(64, 'a') + "\"}}";
    const std::string path = (dir_ / "server.json").string();
    ASSERT_TRUE(base::WriteFileAtomic(path, ServerConfig(http, quic_, db(), images), 0600));
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", path});
    ASSERT_TRUE(server_->WaitForLine("INFO http listening", 20s)) << server_->Stderr();
    // The listener is bound by the time a request is answered.
    ASSERT_TRUE(Eventually([&] { return HttpRequest(http_port_, "GET", "/livez").has_value(); }, 20s));
  }

  // An API call with the tenant's token.
  HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "") {
    // Without an answer the test is marked failed but goes on with a default HttpResponse, so
    // callers can read the status without a check of their own.
    auto r = HttpRequest(http_port_, method, path, body, "Authorization: Bearer " + token_ + "\r\n");
    EXPECT_TRUE(r) << method << " " << path;
    return r.value_or(HttpResponse{});
  }
  json CallJSON(const std::string& method, const std::string& path, const std::string& body = "") {
    // Parsing without exceptions turns a malformed body into a discarded value, which is reported
    // together with the raw answer.
    auto r = Call(method, path, body);
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.status_line << " " << r.body;
    return j;
  }

  // A join blob and its token, minted through the API.
  json MintToken() {
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. The
    // result carries the blob for the agent's join command under "join" and the bare token under
    // "token".
    auto r = Call("POST", "/api/v1/enroll-tokens");
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::optional<HttpResponse> Enroll(const std::string& token, const std::string& from = "127.0.0.1") {
    json body = {{"token", token}, {"name", "fake-1"}, {"os", "linux"}, {"arch", "amd64"},
                 {"provisioner", "cloudhv"}};
    return HttpRequest(http_port_, "POST", "/api/v1/enroll", body.dump(), "", "127.0.0.1", from);
  }

  Process& FakeAgent(const std::string& credential, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{BuiltProgram("tools/fakeagent/tarno-fakeagent"), "--addr", quic_,
                                  "--pin", pin_, "--credential", credential, "--agent-version", "v0.0.9"};
    // Extra arguments go last, so a test can repeat a flag such as --agent-version and have its
    // own value take effect.
    argv.insert(argv.end(), args.begin(), args.end());
    agents_.push_back(std::make_unique<Process>(argv));
    // The vector holds pointers, so this reference stays valid when further agents are added.
    return *agents_.back();
  }

  // The host as GET /api/v1/hosts lists it; null when it is not listed.
  json Host(const std::string& id) {
    // Reading a field with value() throws on JSON null, so callers that do so rely on the host
    // being listed, as it is once enrolled.
    for (const auto& h : CallJSON("GET", "/api/v1/hosts")) {
      if (h["id"] == id) return h;
    }
    return nullptr;
  }
  // Null means the VM is gone from the list, which is what the reaping test waits for.
  json VM(const std::string& id) {
    for (const auto& v : CallJSON("GET", "/api/v1/vms")) {
      if (v["id"] == id) return v;
    }
    return nullptr;
  }

  fs::path dir_;
  std::string tenant_, token_, pin_, quic_;
  int http_port_ = 0;
  std::unique_ptr<Process> server_;
  std::vector<std::unique_ptr<Process>> agents_;
};

TEST_F(EnrollE2E, RealAgentJoinsWithABlobAndReceivesVMs) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  json minted = MintToken();
  const std::string state = (dir_ / "agent").string();
  // This run only enrolls: it stores the identity in `state` and exits. The agent started below
  // uses the same directory and serves as that host.
  Process join({BuiltProgram("cmd/tarno-agent/tarno-agent"), "--state-dir", state, "join",
                minted["join"].get<std::string>()});
  ASSERT_EQ(join.Wait(30s), 0) << join.Stdout() << join.Stderr();
  const std::string out = join.Stdout();
  const std::string mark = "Enrolled: host_id=";
  ASSERT_NE(out.find(mark), std::string::npos) << out;
  // Takes exactly 32 characters after the mark, the length of a host id, and so leaves out
  // whatever the line prints next.
  const std::string host_id = out.substr(out.find(mark) + mark.size(), 32);

  agents_.push_back(std::make_unique<Process>(std::vector<std::string>{
      BuiltProgram("cmd/tarno-agent/tarno-agent"), "--state-dir", state, "--bootstrap-url", ""}));
  Process& agent = *agents_.back();
  ASSERT_TRUE(Eventually([&] { return Host(host_id).value("online", false); }, 30s))
      << server_->Stderr() << agent.Stderr();
  json h = Host(host_id);
  EXPECT_FALSE(h["name"].get<std::string>().empty()) << h;
  EXPECT_FALSE(h["agent_version"].get<std::string>().empty()) << h;
  EXPECT_EQ(h["status"], "enrolled");
  EXPECT_EQ(h["os"], "linux");

  // The image cannot be fetched, so this VM will not become ready. The test asks only for a phase
  // and a record, which show that the agent accepted it.
  auto made = Call("POST", "/api/v1/vms", json{{"host_id", host_id}, {"name", "first"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string vm_id = json::parse(made.body)["id"];
  // The agent took it up: its report names the VM with a phase, and it keeps a record.
  ASSERT_TRUE(Eventually([&] { return !VM(vm_id).value("phase", "").empty(); }, 30s))
      << server_->Stderr() << agent.Stderr();
  EXPECT_TRUE(fs::exists(fs::path(state) / "vms" / vm_id / "record.json"));

  // A spent token is refused, and the refusal is audited under "system".
  auto again = Enroll(minted["token"]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(again->body, "forbidden\n");
  // Opens the database a second time while the server is still using it, as the audit rows are
  // read from there and not through the API.
  auto st = Store::Open(db(), kPool);
  ASSERT_TRUE(st);
  auto denied = (*st)->ListAudit("system", 10);
  ASSERT_TRUE(denied && !denied->empty());
  EXPECT_EQ((*denied)[0].Action, "host.enroll.denied");
}

TEST_F(EnrollE2E, FakeAgentSeesTheDefaultsAndTheMergedKey) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto enrolled = Enroll(MintToken()["token"]);
  ASSERT_TRUE(enrolled);
  ASSERT_EQ(enrolled->status, 201) << enrolled->body;
  json cred = json::parse(enrolled->body);
  EXPECT_EQ(cred["server_cert_sha256"], pin_);
  Process& agent = FakeAgent(cred["credential"], {"--report-interval", "200ms"});
  const std::string host_id = cred["host_id"];
  ASSERT_TRUE(Eventually([&] { return Host(host_id).value("online", false); }, 20s)) << agent.Stderr();

  // Name, size, image and power state are left out on purpose, so the values checked below are the
  // server's defaults.
  auto made = Call("POST", "/api/v1/vms",
                   json{{"host_id", host_id}, {"cloud_init", "#cloud-config\npackages: [htop]\n"},
                        {"ssh_authorized_key", kUserKey}}
                       .dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string vm_id = json::parse(made.body)["id"];
  // Snapshots sent before the VM existed have no "vms" key, because protobuf's JSON mapping leaves
  // out empty lists. The first line with the key is therefore the first to carry the VM.
  auto line = agent.WaitForLineWhere(
      Output::kStdout, [](const std::string& l) { return l.find("\"vms\"") != std::string::npos; }, 20s);
  ASSERT_TRUE(line) << agent.Stdout();
  json spec = json::parse(*line)["snapshot"]["vms"][0];
  EXPECT_EQ(spec["vm_id"], vm_id);
  EXPECT_TRUE(spec["name"].get<std::string>().starts_with("sandbox-")) << spec;
  EXPECT_EQ(spec["vcpus"], "2");  // 64-bit integers are JSON strings in protobuf's mapping
  EXPECT_EQ(spec["mem_mb"], "2048");
  EXPECT_EQ(spec["disk_gb"], "10");
  EXPECT_EQ(spec["power_state"], "running");
  EXPECT_EQ(spec["image_url"], kImageURL);
  EXPECT_EQ(spec["persistent"], true);
  // The key travels inside cloud_init instead. value() accepts both an empty field and one left
  // out of the JSON.
  EXPECT_EQ(spec.value("ssh_authorized_key", ""), "");
  const std::string ci = spec["cloud_init"];
  // cloud-init recognizes this format by its first line, so the merge must keep the header on top.
  // The next two checks show that both the added key and the caller's own package list survived.
  EXPECT_TRUE(ci.starts_with("#cloud-config\n")) << ci;
  EXPECT_NE(ci.find(kUserKey), std::string::npos) << ci;
  EXPECT_NE(ci.find("htop"), std::string::npos) << ci;
  EXPECT_EQ(spec["ssh_user_ca_authorized_keys"], json::array({kUserCA}));
  // Reported ready by the fake agent.
  ASSERT_TRUE(Eventually([&] { return VM(vm_id).value("lifecycle", "") == "ready"; }, 20s));
}

TEST_F(EnrollE2E, SixthEnrollFromOneAddressIsRateLimited) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  json good = MintToken();
  // Five refusals for a token the server never minted use up the allowance of 127.0.0.5. They
  // still get 403, so the limit starts with the sixth attempt.
  for (int i = 0; i < 5; ++i) {
    auto r = Enroll(std::string(64, 'f'), "127.0.0.5");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << i;
  }
  // A good token would earn a 201, so the 429 can only come from the limiter.
  auto sixth = Enroll(good["token"], "127.0.0.5");
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->status, 429);
  EXPECT_EQ(sixth->body, "rate limited\n");
  // Another address, the same good token: the limiter did not spend it.
  auto other = Enroll(good["token"], "127.0.0.6");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 201) << other->body;
}

TEST_F(EnrollE2E, RevokedCredentialClosesTheSessionWithCodeOne) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto enrolled = Enroll(MintToken()["token"]);
  ASSERT_TRUE(enrolled && enrolled->status == 201);
  json cred = json::parse(enrolled->body);
  const std::string host_id = cred["host_id"];
  Process& agent = FakeAgent(cred["credential"], {"--report-interval", "200ms"});
  ASSERT_TRUE(Eventually([&] { return Host(host_id).value("online", false); }, 20s)) << agent.Stderr();
  auto r = Call("POST", "/api/v1/hosts/" + host_id + "/revoke-credential");
  EXPECT_EQ(r.status, 204) << r.body;
  // The fake agent exits with status 0 when the server closes its session, so the exit status
  // alone does not tell why it ended; the code in the event does.
  ASSERT_EQ(agent.Wait(20s), 0) << agent.Stderr();
  // The process has already exited, so its output is complete and no waiting time is needed.
  auto closed = agent.WaitForStdoutLine("\"event\":\"closed\"", 0ms);
  ASSERT_TRUE(closed) << agent.Stdout();
  EXPECT_EQ(json::parse(*closed)["code"], 1) << *closed;
  // The same credential is refused from the start now.
  Process& again = FakeAgent(cred["credential"]);
  ASSERT_EQ(again.Wait(20s), 0) << again.Stderr();
  auto refused = again.WaitForStdoutLine("\"event\":\"closed\"", 0ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::parse(*refused)["code"], 1);
}

TEST_F(EnrollE2E, VMDeletedOnASilentHostIsReapedOnceAged) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto enrolled = Enroll(MintToken()["token"]);
  ASSERT_TRUE(enrolled && enrolled->status == 201);
  const std::string host_id = json::parse(enrolled->body)["host_id"];
  // No agent is started for this host, so nothing ever confirms the deletion and the VM can only
  // leave by ageing.
  auto made = Call("POST", "/api/v1/vms", json{{"host_id", host_id}, {"name", "old"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string vm_id = json::parse(made.body)["id"];
  ASSERT_EQ(Call("DELETE", "/api/v1/vms/" + vm_id).status, 204);
  EXPECT_EQ(VM(vm_id)["lifecycle"], "deleting");
  // Ageing the deletion past the grace: the next sweep reaps it (the host never reported).
  auto age = [&](const std::string& minutes) {
    // Rewrites the timestamp from a separate process while the server runs, in UTC with the T and
    // Z that SQLite's own default format lacks. The machine needs the sqlite3 program at this
    // path. With "15" the deletion appears to be fifteen minutes old.
    Process sql({"/usr/bin/sqlite3", db(),
                 "UPDATE vms SET deleted_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-" + minutes +
                     " minutes') WHERE id = '" + vm_id + "'"});
    ASSERT_EQ(sql.Wait(20s), 0) << sql.Stderr();
  };
  ASSERT_NO_FATAL_FAILURE(age("15"));
  ASSERT_TRUE(Eventually([&] { return VM(vm_id).is_null(); }, 20s)) << server_->Stderr();
  auto st = Store::Open(db(), kPool);
  ASSERT_TRUE(st);
  auto rows = (*st)->ListAudit(tenant_, 10);
  ASSERT_TRUE(rows);
  // The audit list starts with the newest entry: creating and deleting the VM came before this
  // one.
  EXPECT_EQ((*rows)[0].Action, "vm.reap");
}


TEST_F(EnrollE2E, CreateRefusalsAgainstReportingFakeAgents) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Mints a new token for each host because a token is spent by its first enrollment.
  auto host = [&]() {
    auto r = Enroll(MintToken()["token"]);
    EXPECT_TRUE(r && r->status == 201);
    return json::parse(r ? r->body : "{}");
  };
  // An agent that offers 8192 MB of a 16384 MB machine and serves the network "lan".
  const std::string reports = (dir_ / "reports.jsonl").string();
  // The metrics add up to the whole machine, 1000 + 15384 = 16384 MB, while the capacity offers
  // half of it. Admission has to go by the 8192, or the last memory request below would fit.
  ASSERT_TRUE(base::WriteFileAtomic(
      reports,
      R"({"capacity":{"vcpus":"8","mem_mb":"8192","disk_gb":"100"},)"
      R"("metrics":{"mem_used_mb":"1000","mem_available_mb":"15384","disk_used_gb":"10","disk_free_gb":"90"}})"
      "\n",
      0600));
  json clamped = host();
  FakeAgent(clamped["credential"], {"--report-interval", "200ms", "--reports", reports,
                                    "--host-network", "lan"});
  json old = host();
  FakeAgent(old["credential"], {"--report-interval", "200ms", "--agent-version", "v0.0.3"});
  for (const auto& h : {clamped, old}) {
    ASSERT_TRUE(Eventually([&] { return Host(h["host_id"]).value("online", false); }, 20s))
        << server_->Stderr();
  }
  const std::string cid = clamped["host_id"], oid = old["host_id"];
  auto create = [&](json body) { return Call("POST", "/api/v1/vms", body.dump()); };

  // A refused VM must not count against the host: the total quoted later is 5120 MB, which is just
  // the two accepted ones.
  auto r = create({{"host_id", cid}, {"network", "dmz"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "host \"fake-1\" (" + cid + ") is not advertising network \"dmz\": it advertises "
                    "lan. Pick one of those, restart the agent with --host-network dmz=<bridge>, or "
                    "create without a network for the NAT underlay.\n");
  EXPECT_EQ(create({{"host_id", cid}, {"network", "lan"}, {"mem_mb", 1024}}).status, 201);
  EXPECT_EQ(create({{"host_id", cid}, {"mem_mb", 4096}}).status, 201);
  // Held so far are 1024 + 4096 = 5120 MB. Another 4096 would make 9216, over the 8192 on offer
  // though well within the machine's 16384.
  r = create({{"host_id", cid}, {"mem_mb", 4096}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "host fake-1 (" + cid + ") has no room for this VM: memory — needs 4096MB, already "
                    "holds 5120 of 8192MB. Ask for less, delete a VM on that host or remove an unused "
                    "volume to free capacity, or create it on a host with room.\n");

  // This request asks for nothing special, so the agent's version is the only ground for refusal:
  // v0.0.3 is below the v0.0.4 the message names.
  r = create({{"host_id", oid}});
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(r.body.starts_with("host fake-1 (" + oid + ") runs agent v0.0.3, which predates certified "
                                 "host keys (v0.0.4): ")) << r.body;
}

TEST_F(EnrollE2E, AHostsDesiredStateStaysWithinOneLinkMessage) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto enrolled = Enroll(MintToken()["token"]);
  ASSERT_TRUE(enrolled && enrolled->status == 201);
  json cred = json::parse(enrolled->body);
  const std::string host_id = cred["host_id"];
  Process& agent = FakeAgent(cred["credential"]);
  ASSERT_TRUE(Eventually([&] { return Host(host_id).value("online", false); }, 20s)) << agent.Stderr();
  // The first line is 10 bytes long, so the script is exactly 256 KiB. Fifteen of them come to
  // 3.75 MiB, and a sixteenth would make 4 MiB before any other field is counted.
  const std::string big = "#!/bin/sh\n" + std::string(256 * 1024 - 10, '#');
  int created = 0;
  HttpResponse last;
  // Stopping at the first refusal leaves `created` equal to the number of VMs accepted. The bound
  // of 40 ends the test with a wrong count if no refusal ever comes.
  for (; created < 40; ++created) {
    last = Call("POST", "/api/v1/vms",
                json{{"host_id", host_id}, {"name", "v" + std::to_string(created)}, {"cloud_init", big}}.dump());
    if (last.status != 201) break;
  }
  EXPECT_EQ(created, 15);
  EXPECT_EQ(last.status, 409);
  EXPECT_TRUE(last.body.find("cannot take this VM: its desired state would grow to about") != std::string::npos)
      << last.body;
  // Everything admitted reached the agent: the last snapshot holds all fifteen.
  auto line = agent.WaitForLineWhere(
      Output::kStdout,
      [&](const std::string& l) {
        // Output lines that are not JSON objects are passed over. Indexing an object without
        // "snapshot" adds a null, for which contains() is false, so other events do not match
        // either.
        auto j = json::parse(l, nullptr, false);
        return j.is_object() && j["snapshot"].contains("vms") && j["snapshot"]["vms"].size() == 15;
      },
      30s);
  EXPECT_TRUE(line.has_value()) << server_->Stderr();
  // The refusal has to come when a VM is created; this log line would mean an oversized snapshot
  // had got as far as the link.
  EXPECT_EQ(server_->Stderr().find("exceeds the link's frame limit"), std::string::npos);
}

}  // namespace
}  // namespace tarno::e2e
