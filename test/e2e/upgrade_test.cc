// Black-box tests of the agent replacing itself and fetching its runtime. The real agent is
// copied out of the build tree into the test's directory and run from there (with its
// hypervisor, tarno-fakehv, and firmware beside it); the real server offers the upgrade over
// QUIC; releases and the manifest are served by the test HTTP server. The agent sets up host
// networking when it serves, so these run as root inside a network namespace of their own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/selfupdate/selfupdate_testutil.h"
#include "internal/agent/state/state.h"
#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/wait_testutil.h"
#include "internal/httpget/testserver_testutil.h"
#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/store/store.h"
#include "internal/version/version.h"
#include "test/e2e/fleet.h"
#include "test/e2e/http.h"
#include "test/e2e/process.h"
#include "test/netns/netns_testutil.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using httpget::testutil::Reply;
using json = nlohmann::json;
using server::store::Store;

const std::string kNext = "v0.0.10";  // the version text of tarno-agent-next
const std::string kTempPrefix = ".tarno-agent-upgrade-";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int CountLines(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// What `<program> --version` prints.
std::string VersionOf(const std::string& program) {
  Process p({program, "--version"});
  if (p.Wait(20s) != 0) return "<failed>";
  return p.Stdout();
}

// The process's state letter from /proc ('Z' for a zombie); 0 when there is no such process.
char ProcState(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  const size_t paren = stat->rfind(')');
  return paren + 2 < stat->size() ? (*stat)[paren + 2] : 0;
}

class UpgradeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the VMs' API and serial sockets live below it, within the 107 bytes a socket
    // path may have.
    dir_ = fs::temp_directory_path() / ("tu-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto st = Store::Open((dir_ / "tarno.db").string(), kPool);
    ASSERT_TRUE(st) << st.error().Text();
    st_ = std::move(*st);
    auto enrolled = EnrollHost(*st_);
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    host_ = enrolled->host;
    auto token = st_->CreateAPIToken(enrolled->tenant, "e2e", {});
    ASSERT_TRUE(token) << token.error().Text();
    token_ = token->Secret;
    ASSERT_TRUE(st_->AddTenantUserCA(enrolled->tenant, kUserCA, "", "laptop", "e2e"));
    quic_ = "127.0.0.1:" + std::to_string(FreePort(true));
    http_port_ = FreePort();
    auto agent_st = agent::state::Store::Open((dir_ / "agent").string());
    ASSERT_TRUE(agent_st) << agent_st.error().Text();
    ASSERT_TRUE(agent_st->SaveIdentity(
        {.HostID = host_.ID,
         .Credential = server::hosttoken::Mint(kHostSecret, host_.ID, host_.CredGeneration,
                                               std::chrono::system_clock::now()),
         .BridgeCIDR = "10.77.9.0/24",
         .ServerQUICAddr = quic_,
         .ServerCertSHA256 = enrolled->pin}));

    // The agent and its runtime, copied where an operator would put them.
    fs::create_directories(dir_ / "bin");
    exe_ = (dir_ / "bin" / "tarno-agent").string();
    fs::copy_file(BuiltProgram("cmd/tarno-agent/tarno-agent"), exe_);
    fs::copy_file(BuiltProgram("tools/fakehv/tarno-fakehv"), dir_ / "bin" / "tarno-fakehv");
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "fw").string(), "firmware", 0644));
    old_bytes_ = base::ReadFile(exe_).value_or("");
    next_bytes_ = base::ReadFile(BuiltProgram("test/e2e/tarno-agent-next")).value_or("");
    ASSERT_FALSE(old_bytes_.empty());
    ASSERT_FALSE(next_bytes_.empty());
    rel_.Route("/base.img", Reply::Body(200, std::string(1 << 20, 'i')));
  }
  void TearDown() override {
    agent_.reset();
    server_.reset();
    st_.reset();
    // A VM's hypervisor outlives its agent by design: end the ones this test booted, each
    // only while it still runs a program of this test's directory (its pid may be reused).
    for (pid_t hv : hypervisors_) {
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/" + std::to_string(hv) + "/exe", ec).string();
      if (!ec && exe.starts_with(dir_.string() + "/")) ::kill(hv, SIGKILL);
    }
    fs::remove_all(dir_);
    [[maybe_unused]] auto gone = testutil::Cmd({"ip", "link", "del", "tarno0"});
  }

  // Serves a manifest that offers `url` with `sha256` as the tarno-agent release.
  void Publish(const std::string& url, const std::string& sha256) {
    json m = {{"version", kNext},
              {"artifacts", {{"tarno-agent", {{"linux/amd64", {{"url", url}, {"sha256", sha256}}}}}}}};
    rel_.Route("/manifest.json", Reply::Body(200, m.dump()));
  }

  // The server, polling the test's manifest.
  void StartServer() {
    const std::string http = "127.0.0.1:" + std::to_string(http_port_);
    std::string text = ServerConfig(http, quic_, (dir_ / "tarno.db").string());
    const std::string off = "\"release_manifest_url\":\"\"";
    text.replace(text.find(off), off.size(),
                 "\"release_manifest_url\":\"" + rel_.URL("/manifest.json") + "\"");
    const std::string path = (dir_ / "server.json").string();
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", path});
    ASSERT_TRUE(server_->WaitForLine("INFO quic listening", 20s)) << server_->Stderr();
    ASSERT_TRUE(base::testutil::WaitUntil(
        [&] { return HttpRequest(http_port_, "GET", "/livez").has_value(); }, 20s, 50ms));
  }
  void StopServer() {
    server_->Signal(SIGTERM);
    ASSERT_EQ(server_->Wait(20s), 0) << server_->Stderr();
  }

  void StartAgent() {
    agent_ = std::make_unique<Process>(std::vector<std::string>{
        exe_, "--state-dir", (dir_ / "agent").string(), "--bootstrap-url", "", "--ch-bin",
        (dir_ / "bin" / "tarno-fakehv").string(), "--firmware", (dir_ / "fw").string()});
  }
  // The agent's session is admitted (its Hello counted `n` times on this server).
  void WaitConnected(int n = 1) {
    ASSERT_TRUE(base::testutil::WaitUntil(
        [&] { return CountLines(server_->Stderr(), "INFO agent connected host=" + host_.ID) >= n; }, 30s, 20ms))
        << server_->Stderr() << agent_->Stderr();
  }
  void StopAgent() {
    agent_->Signal(SIGTERM);
    ASSERT_EQ(agent_->Wait(20s), 0) << agent_->Stderr();
  }

  HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = HttpRequest(http_port_, method, path, body, "Authorization: Bearer " + token_ + "\r\n");
    EXPECT_TRUE(r) << method << " " << path;
    return r.value_or(HttpResponse{});
  }
  json Host() {
    auto r = Call("GET", "/api/v1/hosts");
    for (const auto& h : json::parse(r.body, nullptr, false)) {
      if (h.value("id", "") == host_.ID) return h;
    }
    return nullptr;
  }
  // Asks for the upgrade; the server may not have read its manifest or the agent's Hello yet.
  void RequestUpgrade() {
    int status = 0;
    std::string body;
    ASSERT_TRUE(base::testutil::WaitUntil(
        [&] {
          auto r = Call("POST", "/api/v1/hosts/" + host_.ID + "/upgrade-agent");
          status = r.status;
          body = r.body;
          return status == 202;
        },
        20s, 50ms))
        << status << " " << body << server_->Stderr();
  }
  bool WaitAgentVersion(const std::string& v, std::chrono::milliseconds within) {
    return base::testutil::WaitUntil(
        [&] {
          json h = Host();
          return h.is_object() && h.value("agent_version", "") == v && h["pending_upgrade"].is_null();
        },
        within, 20ms);
  }
  std::vector<std::string> Temps() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "bin")) {
      if (e.path().filename().string().starts_with(kTempPrefix)) out.push_back(e.path().string());
    }
    return out;
  }

  // A VM through the API, booted by the agent: its hypervisor's pid.
  pid_t BootVM(std::string* vm_id) {
    auto made = Call("POST", "/api/v1/vms",
                     json{{"host_id", host_.ID},
                          {"name", "web"},
                          {"image_url", rel_.URL("/base.img")},
                          {"image_sha256", base::Sha256Hex(std::string(1 << 20, 'i'))},
                          {"vcpus", 1},
                          {"mem_mb", 512},
                          {"disk_gb", 1}}
                         .dump());
    EXPECT_EQ(made.status, 201) << made.body;
    if (made.status != 201) return 0;
    *vm_id = json::parse(made.body)["id"];
    const std::string pidfile = (dir_ / "agent" / "vms" / *vm_id / "ch.pid").string();
    EXPECT_TRUE(base::testutil::WaitUntil(
        [&] {
          auto row = st_->GetVM(*vm_id);
          return row && row->Status == "ready" && fs::exists(pidfile);
        },
        60s, 50ms))
        << server_->Stderr() << agent_->Stderr();
    const auto hv = static_cast<pid_t>(std::atoi(base::ReadFile(pidfile).value_or("0").c_str()));
    if (hv > 0) hypervisors_.push_back(hv);
    return hv;
  }

  fs::path dir_;
  std::vector<pid_t> hypervisors_;  // booted by BootVM
  std::unique_ptr<Store> st_;
  server::store::Host host_;
  std::string token_, quic_, exe_, old_bytes_, next_bytes_;
  int http_port_ = 0;
  httpget::testutil::TestServer rel_;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> agent_;
};

class UpgradeForms : public UpgradeE2E, public ::testing::WithParamInterface<bool> {};

// As a plain program and as a .tar.gz holding bin/tarno-agent: the agent replaces itself in
// place (same process), the old program is kept as ".prev", the server sees the new version
// and drops its offer, and the VM's hypervisor runs on, reaped by the new image when it ends.
TEST_P(UpgradeForms, ReplacesItselfInPlaceAndKeepsItsVMs) {
  const bool archive = GetParam();
  const std::string release =
      archive ? agent::selfupdate::testutil::TarGz({{"bin/tarno-agent", next_bytes_}}) : next_bytes_;
  const std::string path = archive ? "/tarno-agent.tar.gz" : "/tarno-agent";
  rel_.Route(path, Reply::Body(200, release));
  Publish(rel_.URL(path), base::Sha256Hex(release));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  StartAgent();
  ASSERT_NO_FATAL_FAILURE(WaitConnected());
  std::string vm;
  const pid_t hv = BootVM(&vm);
  ASSERT_GT(hv, 0);
  const pid_t agent_pid = agent_->pid();

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(RequestUpgrade());
  ASSERT_TRUE(WaitAgentVersion(kNext, 60s)) << agent_->Stderr() << server_->Stderr();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  std::cout << "upgrade request to the new agent's Hello: " << took.count() << " ms\n";
  RecordProperty("upgrade_to_hello_ms", static_cast<int>(took.count()));

  // The same process, now running the new file (the kernel no longer names it deleted).
  EXPECT_FALSE(agent_->Wait(0ms).has_value());
  EXPECT_EQ(agent_->pid(), agent_pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(agent_pid) + "/exe").string(), exe_);
  EXPECT_EQ(CountLines(agent_->Stderr(), "INFO agent started"), 2) << agent_->Stderr();
  EXPECT_EQ(CountLines(agent_->Stderr(), "INFO agent self-upgrade starting from=" +
                                        std::string(version::Version()) + " to=" + kNext),
            1);
  EXPECT_EQ(VersionOf(exe_), kNext + "\n");
  EXPECT_EQ(VersionOf(exe_ + ".prev"), std::string(version::Version()) + "\n");
  EXPECT_EQ(base::ReadFile(exe_).value_or(""), next_bytes_);
  EXPECT_TRUE(Temps().empty()) << Temps().front();
  EXPECT_TRUE(Host()["pending_upgrade"].is_null());
  // The hypervisor ran on, still recorded for the VM.
  EXPECT_EQ(ProcState(hv) != 0 && ProcState(hv) != 'Z', true) << ProcState(hv) << agent_->Stderr();
  EXPECT_EQ(std::atoi(base::ReadFile((dir_ / "agent" / "vms" / vm / "ch.pid").string()).value_or("").c_str()), hv);

  // Powered off afterwards: reported stopped, and the process is collected, not a zombie.
  ASSERT_EQ(Call("PATCH", "/api/v1/vms/" + vm, R"({"power_state":"stopped"})").status, 204);
  // Reported by the new agent: the VM's observed power as the API shows it.
  auto actual_power = [&] {
    for (const auto& v : json::parse(Call("GET", "/api/v1/vms").body, nullptr, false)) {
      if (v.value("id", "") == vm) return v.value("actual_power", "");
    }
    return std::string();
  };
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return actual_power() == "stopped"; }, 60s, 100ms))
      << agent_->Stderr() << " actual_power " << actual_power();
  EXPECT_TRUE(base::testutil::WaitUntil([&] { return ProcState(hv) == 0; }, 20s, 20ms))
      << "hypervisor state " << ProcState(hv);
  ASSERT_NO_FATAL_FAILURE(StopAgent());
  StopServer();
}

INSTANTIATE_TEST_SUITE_P(Release, UpgradeForms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Archive" : "PlainFile"; });

// Each refused release leaves the old program byte-identical and runnable, the agent
// connected and no temporary, logs why, and is tried again at the next snapshot.
TEST_F(UpgradeE2E, RefusedReleasesLeaveTheRunningAgent) {
  const std::string sum = base::Sha256Hex(next_bytes_);
  Reply cut = Reply::Body(200, next_bytes_);
  cut.cut_after = 4096;
  rel_.Route("/cut", cut);
  rel_.Route("/plain", Reply::Body(200, next_bytes_));
  const std::string nomember =
      agent::selfupdate::testutil::TarGz({{"README", "read me"}, {"tarno-agent.sig", "x"}});
  const std::string escape = agent::selfupdate::testutil::TarGz(
      {{"../tarno-agent", next_bytes_}, {"/tarno-agent", next_bytes_}});
  rel_.Route("/nomember.tar.gz", Reply::Body(200, nomember));
  rel_.Route("/escape.tar.gz", Reply::Body(200, escape));
  struct Case {
    std::string name, url, sha, want;
  };
  const std::vector<Case> cases = {
      {"digest mismatch", rel_.URL("/plain"), std::string(64, '0'),
       "sha256 mismatch for " + rel_.URL("/plain") + ": got " + sum + " want " + std::string(64, '0')},
      {"upper-case digest", rel_.URL("/plain"), Upper(sum), "want " + Upper(sum)},
      {"empty digest", rel_.URL("/plain"), "", "sha256 mismatch for " + rel_.URL("/plain") + ": got " + sum + " want \""},
      {"404", rel_.URL("/missing"), sum, "download " + rel_.URL("/missing") + ": HTTP 404"},
      {"cut", rel_.URL("/cut"), sum, "download " + rel_.URL("/cut") + ": "},
      {"no member", rel_.URL("/nomember.tar.gz"), base::Sha256Hex(nomember),
       "extract tarno-agent from " + rel_.URL("/nomember.tar.gz") + ": no tarno-agent member in archive"},
      {"escaping names", rel_.URL("/escape.tar.gz"), base::Sha256Hex(escape),
       "extract tarno-agent from " + rel_.URL("/escape.tar.gz") + ": no tarno-agent member in archive"},
      {"file url", "file://" + exe_, sum, "download file://" + exe_ + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.url, c.sha);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    StartAgent();
    ASSERT_NO_FATAL_FAILURE(WaitConnected());
    const std::string failed = "ERROR agent self-upgrade failed; will retry on next snapshot to=" + kNext + " err=";
    ASSERT_NO_FATAL_FAILURE(RequestUpgrade());
    auto line = agent_->WaitForLine(failed, 30s);
    ASSERT_TRUE(line) << agent_->Stderr();
    EXPECT_NE(line->find(c.want), std::string::npos) << *line;
    // The next snapshot (the operator asks again) brings the offer once more: a new attempt.
    ASSERT_TRUE(base::testutil::WaitUntil(
        [&] {
          if (CountLines(agent_->Stderr(), failed) >= 2) return true;
          (void)Call("POST", "/api/v1/hosts/" + host_.ID + "/upgrade-agent");
          return false;
        },
        30s, 300ms))
        << agent_->Stderr();
    EXPECT_EQ(base::ReadFile(exe_).value_or(""), old_bytes_);
    EXPECT_EQ(VersionOf(exe_), std::string(version::Version()) + "\n");
    EXPECT_FALSE(fs::exists(exe_ + ".prev"));
    EXPECT_TRUE(Temps().empty()) << Temps().front();
    EXPECT_FALSE(agent_->Wait(0ms).has_value());
    EXPECT_EQ(CountLines(agent_->Stderr(), "sync session ended"), 0) << agent_->Stderr();
    EXPECT_EQ(Host().value("agent_version", ""), version::Version());
    ASSERT_NO_FATAL_FAILURE(StopAgent());
    ASSERT_NO_FATAL_FAILURE(StopServer());
  }
}

// Killed in the middle of the download: the leftover temporary is removed by the next
// attempt, which the restarted agent makes at its first snapshot, and which succeeds.
TEST_F(UpgradeE2E, KilledMidDownloadTheNextStartFinishesTheUpdate) {
  Reply slow = Reply::Body(200, next_bytes_);
  slow.pause_after = 1 << 16;
  rel_.Route("/tarno-agent", slow);
  Publish(rel_.URL("/tarno-agent"), base::Sha256Hex(next_bytes_));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  StartAgent();
  ASSERT_NO_FATAL_FAILURE(WaitConnected());
  ASSERT_NO_FATAL_FAILURE(RequestUpgrade());
  ASSERT_TRUE(rel_.WaitSent("/tarno-agent", 1 << 16)) << agent_->Stderr();
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return !Temps().empty(); }, 20s, 20ms));
  agent_->Signal(SIGKILL);
  ASSERT_EQ(agent_->Wait(20s), 128 + SIGKILL);
  const std::vector<std::string> leftover = Temps();
  ASSERT_EQ(leftover.size(), 1u);
  EXPECT_EQ(base::ReadFile(exe_).value_or(""), old_bytes_);

  rel_.Resume("/tarno-agent");
  StartAgent();
  ASSERT_TRUE(WaitAgentVersion(kNext, 60s)) << agent_->Stderr() << server_->Stderr();
  EXPECT_FALSE(fs::exists(leftover[0]));
  EXPECT_TRUE(Temps().empty());
  EXPECT_EQ(base::ReadFile(exe_).value_or(""), next_bytes_);
  EXPECT_EQ(base::ReadFile(exe_ + ".prev").value_or(""), old_bytes_);
  ASSERT_NO_FATAL_FAILURE(StopAgent());
  StopServer();
}

// Runtime bootstrap at start, for an agent whose hypervisor and firmware are missing.
class BootstrapE2E : public UpgradeE2E {
 protected:
  std::string ch() const { return (dir_ / "opt" / "bin" / "cloud-hypervisor").string(); }
  std::string fw() const { return (dir_ / "share" / "tarno" / "CLOUDHV.fd").string(); }
  std::unique_ptr<Process> Agent(const std::string& manifest_url) {
    return std::make_unique<Process>(std::vector<std::string>{
        exe_, "--state-dir", (dir_ / "agent").string(), "--bootstrap-url", manifest_url,
        "--ch-bin", ch(), "--firmware", fw()});
  }
};

TEST_F(BootstrapE2E, FirmwareMissingAndManifestUnreachableEndsStartUp) {
  fs::create_directories(fs::path(ch()).parent_path());
  fs::copy_file(dir_ / "bin" / "tarno-fakehv", ch());
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/manifest.json";
  auto agent = Agent(url);
  ASSERT_EQ(agent->Wait(30s), 1) << agent->Stderr();
  EXPECT_NE(agent->Stderr().find("tarno-agent: bootstrap runtime: bootstrap: fetch manifest: GET " + url + ": "),
            std::string::npos)
      << agent->Stderr();
  EXPECT_FALSE(fs::exists(fw()));
}

TEST_F(BootstrapE2E, AnAgentWithoutAHypervisorInstallsOneAndBootsAVMWithIt) {
  const std::string hv = base::ReadFile((dir_ / "bin" / "tarno-fakehv").string()).value_or("");
  rel_.Route("/ch", Reply::Body(200, hv));
  rel_.Route("/fw", Reply::Body(200, "firmware"));
  json m = {{"version", "v0.0.10"},
            {"artifacts",
             {{"cloud-hypervisor", {{"linux/amd64", {{"url", rel_.URL("/ch")}, {"sha256", base::Sha256Hex(hv)}}}}},
              {"firmware", {{"linux/amd64", {{"url", rel_.URL("/fw")}, {"sha256", base::Sha256Hex("firmware")}}}}}}}};
  rel_.Route("/rt.json", Reply::Body(200, m.dump()));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  agent_ = Agent(rel_.URL("/rt.json"));
  ASSERT_NO_FATAL_FAILURE(WaitConnected());
  EXPECT_EQ(CountLines(agent_->Stderr(), "INFO bootstrap: installed cloud-hypervisor path=" + ch() + " version=v0.0.10"), 1)
      << agent_->Stderr();
  EXPECT_EQ(CountLines(agent_->Stderr(), "INFO bootstrap: installed firmware path=" + fw()), 1);
  struct stat sb {};
  ASSERT_EQ(::stat(ch().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(fw().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir_ / "share" / "tarno").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);

  std::string vm;
  const pid_t pid = BootVM(&vm);
  ASSERT_GT(pid, 0);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string(), ch())
      << agent_->Stderr() << base::ReadFile((dir_ / "agent" / "vms" / vm / "ch.log").string()).value_or("");
  ASSERT_NO_FATAL_FAILURE(StopAgent());

  // Present now: the next start asks for nothing.
  const int asked = rel_.Requests();
  agent_ = Agent(rel_.URL("/rt.json"));
  ASSERT_TRUE(agent_->WaitForLine("INFO agent started", 30s)) << agent_->Stderr();
  EXPECT_EQ(rel_.Requests(), asked);
  ASSERT_NO_FATAL_FAILURE(StopAgent());
  StopServer();
}

}  // namespace
}  // namespace tarno::e2e
