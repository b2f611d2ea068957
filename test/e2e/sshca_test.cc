// Black-box tests of SSH trust: the real tarno-server with and without ssh_listen, its CA
// key files, guests' host certificates through the fake agent, delegations completed by the
// recipe the API hands out, and (as root) a real ssh client logging in to a real sshd that
// stands in for a guest. The host and the access token are made in the database before the
// server starts; user CAs and VMs come through the API with that token, as a user makes them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/store/store.h"
#include "internal/sshkey/sshkey.h"
#include "internal/sshkey/sshkey_testutil.h"
#include "test/e2e/fleet.h"
#include "test/e2e/http.h"
#include "test/e2e/process.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using server::store::Store;
using sshkey::testutil::RunTool;

const std::string kOtherKEK(64, 'f');

std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(); }

class SSHE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("tarno-e2e-ssh-");
    auto st = Store::Open(db(), kPool);
    ASSERT_TRUE(st) << st.error().Text();
    st_ = std::move(*st);
    auto enrolled = EnrollHost(*st_);
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    pin_ = enrolled->pin;
    tenant_ = enrolled->tenant;
    host_ = enrolled->host;
    auto tok = st_->CreateAPIToken(tenant_, "e2e", std::chrono::nanoseconds(0));
    ASSERT_TRUE(tok) << tok.error().Text();
    token_ = tok->Secret;
    // The gate binds ssh_listen, so each test has a port of its own.
    ssh_listen_ = "127.0.0.1:" + std::to_string(FreePort());
  }
  void TearDown() override {
    for (auto& a : agents_) {
      // The agent stops its guests' sshds on its way out.
      if (!a->Wait(0ms)) {
        a->Signal(SIGTERM);
        a->Wait(20s);
      }
    }
    agents_.clear();
    server_.reset();
    st_.reset();
    fs::remove_all(dir_);
  }

  std::string db() const { return (dir_ / "tarno.db").string(); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // ssh_listen (the test's own port unless given) and the two key files under the test's
  // directory.
  std::string GateConfig(const std::string& listen = "") const {
    return ",\"ssh_listen\":" + Quoted(listen.empty() ? ssh_listen_ : listen) +
           ",\"ssh_ca_key\":" + Quoted(Path("ssh_ca")) +
           ",\"ssh_host_key\":" + Quoted(Path("ssh_host"));
  }

  // Registers `public_key` as one of the tenant's SSH user CAs through the API.
  void RegisterUserCA(const std::string& public_key) {
    auto r = Call("POST", "/api/v1/user-cas",
                  nlohmann::json{{"public_key", public_key}, {"label", "e2e"}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
  }

  // POST /api/v1/vms on the enrolled host; the answer.
  std::optional<HttpResponse> PostVM(const std::string& name) {
    return Call("POST", "/api/v1/vms",
                nlohmann::json{{"host_id", host_.ID},
                               {"name", name},
                               {"image_url", "https://images.test/debian.qcow2"},
                               {"image_sha256", std::string(64, 'a')},
                               {"vcpus", 1},
                               {"mem_mb", 512},
                               {"disk_gb", 4}}
                    .dump());
  }

  // Creates a VM through the API (the tenant has a user CA by now); its id.
  std::string CreateVM(const std::string& name) {
    auto r = PostVM(name);
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    if (!r || r->status != 201) return "";
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    EXPECT_EQ(j.value("name", ""), name) << r->body;
    return j.value("id", "");
  }

  // Writes the configuration and starts the server; the test's own database handle is
  // closed first. Returns the server, which has not necessarily finished starting.
  Process& Launch(const std::string& extra, const std::string& kek = kKEK) {
    st_.reset();
    server_.reset();
    quic_ = "127.0.0.1:" + std::to_string(FreePort(true));
    http_port_ = FreePort();
    std::string text = ServerConfig("127.0.0.1:" + std::to_string(http_port_), quic_, db(), extra);
    text.replace(text.find(kKEK), kKEK.size(), kek);
    const std::string path = Path("server.json");
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600));
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", path});
    return *server_;
  }

  // Starts the server and waits until its HTTP listener answers.
  void StartServer(const std::string& extra) {
    Launch(extra);
    ASSERT_TRUE(server_->WaitForLine("INFO http listening", 20s)) << server_->Stderr();
    // The line comes as the listener starts; the first answer says it accepts.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!HttpRequest(http_port_, "GET", "/livez")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server_->Stderr();
      ASSERT_EQ(server_->Wait(20ms), std::nullopt) << server_->Stderr();
    }
  }

  void StopServer() {
    server_->Signal(SIGTERM);
    ASSERT_EQ(server_->Wait(20s), 0) << server_->Stderr();
    server_.reset();
  }

  // The start-up failure line of a server that must not start.
  std::string StartFailure(const std::string& extra, const std::string& kek = kKEK) {
    Process& p = Launch(extra, kek);
    EXPECT_EQ(p.Wait(20s), 1) << p.Stderr();
    std::istringstream in(p.Stderr());
    std::string last;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("tarno-server: ")) last = line;
    }
    return last;
  }

  std::optional<HttpResponse> Call(const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    return HttpRequest(http_port_, method, path, body,
                       "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n");
  }

  std::string ServedCA() {
    auto r = HttpRequest(http_port_, "GET", "/api/v1/ssh-ca");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? nlohmann::json::parse(r->body).value("ca", "") : "";
  }

  Process& Agent(std::vector<std::string> args) {
    std::vector<std::string> argv{BuiltProgram("tools/fakeagent/tarno-fakeagent"), "--addr", quic_,
                                  "--pin", pin_, "--credential",
                                  server::hosttoken::Mint(kHostSecret, host_.ID,
                                                          host_.CredGeneration,
                                                          std::chrono::system_clock::now()),
                                  "--report-interval", "200ms"};
    argv.insert(argv.end(), args.begin(), args.end());
    agents_.push_back(std::make_unique<Process>(argv));
    return *agents_.back();
  }

  // The first snapshot the agent printed in which `vm_id` satisfies `want`.
  static std::optional<nlohmann::json> WaitForVM(Process& agent, const std::string& vm_id,
                                                 const std::function<bool(const nlohmann::json&)>& want) {
    std::optional<nlohmann::json> found;
    agent.WaitForLineWhere(
        Output::kStdout,
        [&](const std::string& line) {
          auto j = nlohmann::json::parse(line, nullptr, false);
          if (!j.is_object() || j.value("event", "") != "snapshot") return false;
          for (const auto& vm : j["snapshot"].value("vms", nlohmann::json::array())) {
            if (vm.value("vm_id", "") == vm_id && want(vm)) {
              found = vm;
              return true;
            }
          }
          return false;
        },
        30s);
    return found;
  }

  // The VM row's status and the length of its ssh_host_cert ("" when empty) once `want`
  // holds for them, read with the sqlite3 program while the server runs; nothing when 20
  // seconds pass first.
  std::optional<std::pair<std::string, std::string>> WaitForRow(
      const std::string& vm_id,
      const std::function<bool(const std::string&, const std::string&)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = RunTool({"sqlite3", "-readonly", "-cmd", ".timeout 2000", "-separator", "|", db(),
                        "SELECT status, length(ssh_host_cert) FROM vms WHERE id = '" + vm_id + "'"});
      if (r.code == 0) {
        std::string line = r.out.substr(0, r.out.find('\n'));
        const size_t bar = line.find('|');
        if (bar != std::string::npos) {
          std::string status = line.substr(0, bar), cert_len = line.substr(bar + 1);
          std::string cert = cert_len == "0" ? "" : cert_len;
          if (want(status, cert)) return std::make_pair(status, cert);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // A new Ed25519 key pair made by ssh-keygen at `name` (and `name`.pub).
  std::string KeyGen(const std::string& name) {
    auto r = RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", Path(name)});
    EXPECT_EQ(r.code, 0) << r.err;
    auto pub = base::ReadFile(Path(name) + ".pub");
    EXPECT_TRUE(pub);
    return pub ? *pub : "";
  }

  fs::path dir_;
  std::unique_ptr<Store> st_;
  std::string pin_, tenant_, token_;
  server::store::Host host_;
  std::string quic_;
  std::string ssh_listen_;
  int http_port_ = 0;
  std::unique_ptr<Process> server_;
  std::vector<std::unique_ptr<Process>> agents_;
};

TEST_F(SSHE2E, KeyFilesAtStart) {
  // No key files: both are made, sealed, 0600; the next start loads the same CA.
  StartServer(GateConfig());
  auto configured = server_->WaitForLine("INFO ssh jump gate configured", 5s);
  ASSERT_TRUE(configured);
  const std::string ca = ServedCA();
  ASSERT_TRUE(ca.starts_with("ssh-ed25519 ") && ca.ends_with("\n")) << ca;
  EXPECT_NE(configured->find("listen=" + ssh_listen_ + " host_ca=\"" + ca.substr(0, ca.size() - 1) + "\""),
            std::string::npos)
      << *configured;
  for (const char* name : {"ssh_ca", "ssh_host"}) {
    struct stat sb{};
    ASSERT_EQ(::stat(Path(name).c_str(), &sb), 0) << name;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << name;
    auto text = base::ReadFile(Path(name));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("v1:")) << name;
    EXPECT_FALSE(text->ends_with("\n")) << name;
  }
  StopServer();
  StartServer(GateConfig());
  EXPECT_EQ(ServedCA(), ca);
  EXPECT_EQ(server_->Stderr().find("ssh key sealed at rest"), std::string::npos);
  StopServer();

  // Another key-encryption key: start-up stops and the file stays as it was.
  const std::string sealed = *base::ReadFile(Path("ssh_ca"));
  EXPECT_EQ(StartFailure(GateConfig(), kOtherKEK),
            "tarno-server: ssh ca: ssh user CA: ssh key " + Quoted(Path("ssh_ca")) +
                " is sealed and this server cannot open it (key_encryption_key must be the one "
                "it was sealed with; the key is NOT regenerated): open: sealed value failed "
                "authentication — key_encryption_key is not the key this was sealed with, or the "
                "stored value was altered");
  EXPECT_EQ(*base::ReadFile(Path("ssh_ca")), sealed);
}

TEST_F(SSHE2E, PlaintextKeyIsSealedOnce) {
  const std::string pub = KeyGen("ssh_ca");  // OpenSSH format, unencrypted
  fs::remove(Path("ssh_ca.pub"));
  StartServer(GateConfig());
  EXPECT_EQ(ServedCA(), pub.substr(0, pub.find(' ', pub.find(' ') + 1)) + "\n") << pub;
  auto sealed_line = server_->WaitForLine("INFO ssh key sealed at rest", 5s);
  ASSERT_TRUE(sealed_line);
  EXPECT_NE(sealed_line->find("path=" + Path("ssh_ca")), std::string::npos) << *sealed_line;
  EXPECT_TRUE(base::ReadFile(Path("ssh_ca"))->starts_with("v1:"));
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".sealing-"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().filename().string().find(".creating-"), std::string::npos) << e.path();
  }
  StopServer();
  StartServer(GateConfig());
  EXPECT_EQ(server_->Stderr().find("ssh key sealed at rest"), std::string::npos)
      << server_->Stderr();
}

TEST_F(SSHE2E, StartRefusals) {
  ASSERT_TRUE(base::WriteFileAtomic(Path("garbage"), "not a key at all\n", 0600));
  const std::string missing = Path("no/such/dir/ca");
  struct Case {
    std::string name, extra, want;
  } cases[] = {
      {"garbage",
       ",\"ssh_listen\":\"127.0.0.1:2222\",\"ssh_ca_key\":" + Quoted(Path("garbage")) +
           ",\"ssh_host_key\":" + Quoted(Path("host")),
       "tarno-server: ssh ca: ssh user CA: parse ssh key " + Quoted(Path("garbage")) +
           ": unusable key material"},
      {"missing directory",
       ",\"ssh_listen\":\"127.0.0.1:2222\",\"ssh_ca_key\":" + Quoted(missing) +
           ",\"ssh_host_key\":" + Quoted(Path("host")),
       "tarno-server: ssh ca: ssh user CA: create ssh key " + Quoted(missing) +
           ": No such file or directory"},
      {"no host key", ",\"ssh_listen\":\"127.0.0.1:2222\",\"ssh_ca_key\":" + Quoted(Path("ca")),
       "tarno-server: ssh_ca_key and ssh_host_key are required when ssh_listen is set"},
      {"every interface", GateConfig(":2222"),
       "tarno-server: ssh_gate_domain is required when ssh_listen binds every interface (got "
       "\":2222\"): a bind says which interfaces to accept on, not what to call the machine, so "
       "the gate has no name to advertise and its host certificate would name localhost, which "
       "every remote client refuses against the name it dialed. Set ssh_gate_domain to the "
       "name clients dial, or bind one concrete address (127.0.0.1 for a plane only its own "
       "machine reaches)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartFailure(c.extra), c.want) << c.name;
  }
  EXPECT_EQ(*base::ReadFile(Path("garbage")), "not a key at all\n");
  EXPECT_FALSE(fs::exists(Path("host"))) << "the host key is not touched when the CA fails";
}

// The gate binds ssh_listen during start-up: an address it cannot bind stops the server
// with the listener's error, after the key files were made.
TEST_F(SSHE2E, GateListenFailureStopsStartUp) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const std::string line = StartFailure(GateConfig(busy));
  EXPECT_TRUE(line.starts_with("tarno-server: ssh gate listen: ")) << line;
  EXPECT_TRUE(fs::exists(Path("ssh_host")));
  ::close(taken);
}

TEST_F(SSHE2E, WithoutGateNothingIsCertifiedAndDelegationsRefuse) {
  StartServer("");
  ASSERT_NO_FATAL_FAILURE(RegisterUserCA(KeyGen("tenant_ca")));
  const std::string vm = CreateVM("web1");
  ASSERT_FALSE(vm.empty());
  const std::string host_pub = KeyGen("guest_host");
  const std::string reports = Path("reports.jsonl");
  nlohmann::json report = {
      {"vms", {{{"vm_id", vm}, {"power_state", "running"}, {"phase", "ready"},
                {"ip", "10.100.0.9"}, {"ssh_host_pubkey", host_pub}}}}};
  ASSERT_TRUE(base::WriteFileAtomic(reports, report.dump() + "\n", 0600));
  Process& agent = Agent({"--reports", reports});
  // The report with the key has been taken in once the VM's status reads "ready".
  auto row = WaitForRow(vm, [](const std::string& status, const std::string&) {
    return status == "ready";
  });
  ASSERT_TRUE(row) << agent.Stderr() << server_->Stderr();
  EXPECT_EQ(row->second, "") << "no certificate without the gate";
  auto r1 = HttpRequest(http_port_, "GET", "/api/v1/ssh-ca");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 404);
  EXPECT_EQ(r1->body, "ssh jump gate not enabled\n");
  for (const char* method : {"POST", "PUT", "GET", "DELETE"}) {
    auto r = Call(method, "/api/v1/delegations", "{}");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 503) << method;
    EXPECT_EQ(r->body, "this control plane has no SSH CA configured\n") << method;
  }
  auto me = Call("GET", "/api/v1/me");
  ASSERT_TRUE(me && me->status == 200);
  EXPECT_EQ(nlohmann::json::parse(me->body).value("ssh_gate", "x"), "");
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(20s), 0);
  for (const auto& line : [&] {
         std::vector<std::string> v;
         std::istringstream in(agent.Stdout());
         for (std::string l; std::getline(in, l);) v.push_back(l);
         return v;
       }()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("event", "") != "snapshot") continue;
    for (const auto& v : j["snapshot"]["vms"]) {
      EXPECT_FALSE(v.value("host_cert_required", false));
      EXPECT_EQ(v.value("ssh_host_cert", ""), "");
    }
  }
  EXPECT_EQ(server_->Stderr().find("ssh_listen is set"), std::string::npos);
}

TEST_F(SSHE2E, GuestHostKeyIsCertifiedAndTheRecipeDelegates) {
  StartServer(GateConfig());
  const std::string ca = ServedCA();
  auto me = Call("GET", "/api/v1/me");
  ASSERT_TRUE(me && me->status == 200);
  EXPECT_EQ(nlohmann::json::parse(me->body).value("ssh_gate", ""), ssh_listen_);

  // The VM as a user makes it: refused until the tenant has a user CA, then made.
  auto refused = PostVM("web1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_TRUE(refused->body.starts_with("tenant " + tenant_ + " has no registered SSH user CA"))
      << refused->body;
  ASSERT_NO_FATAL_FAILURE(RegisterUserCA(KeyGen("tenant_ca")));
  const std::string vm = CreateVM("web1");
  ASSERT_FALSE(vm.empty());
  const std::string host_pub = KeyGen("guest_host");
  const std::string reports = Path("reports.jsonl");
  nlohmann::json report = {
      {"vms", {{{"vm_id", vm}, {"power_state", "running"}, {"phase", "ready"},
                {"ip", "10.100.0.9"}, {"ssh_host_pubkey", host_pub}}}}};
  ASSERT_TRUE(base::WriteFileAtomic(reports, report.dump() + "\n", 0600));
  Process& agent = Agent({"--reports", reports});
  auto desired = WaitForVM(agent, vm, [](const nlohmann::json& v) {
    return !v.value("ssh_host_cert", "").empty();
  });
  ASSERT_TRUE(desired) << agent.Stdout() << server_->Stderr();
  EXPECT_TRUE(desired->value("host_cert_required", false));
  const std::string cert = (*desired)["ssh_host_cert"];
  ASSERT_TRUE(cert.starts_with("ssh-ed25519-cert-v01@openssh.com ") && cert.ends_with("\n"));
  ASSERT_TRUE(base::WriteFileAtomic(Path("guest_host-cert.pub"), cert, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(Path("served_ca.pub"), ca, 0644));

  // OpenSSH's own reading of the certificate.
  const std::string principal = tenant_ + ".web1";
  auto shown = RunTool({"ssh-keygen", "-L", "-f", Path("guest_host-cert.pub")});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("Type: ssh-ed25519-cert-v01@openssh.com host certificate"),
            std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Key ID: \"" + principal + "\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Principals: \n                " + principal + "\n"),
            std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Critical Options: (none)"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Extensions: (none)"), std::string::npos) << shown.out;
  auto ca_fp = RunTool({"ssh-keygen", "-l", "-f", Path("served_ca.pub")});
  ASSERT_EQ(ca_fp.code, 0);
  const std::string ca_sha = ca_fp.out.substr(ca_fp.out.find("SHA256:"), 50);
  EXPECT_NE(shown.out.find("Signing CA: ED25519 " + ca_sha), std::string::npos) << shown.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shown.out, m,
                                std::regex("Valid: from (\\S+) to (\\S+)")));
  auto parsed = sshkey::ParseAuthorizedKey(cert);
  ASSERT_TRUE(parsed && parsed->key.Cert());
  EXPECT_EQ(parsed->key.Cert()->valid_before - parsed->key.Cert()->valid_after, 315360000u);

  // A delegation completed by running the recipe the API hands out, signed by the CA
  // registered above.
  auto begin = Call("POST", "/api/v1/delegations");
  ASSERT_TRUE(begin && begin->status == 200) << (begin ? begin->body : "");
  std::string recipe = nlohmann::json::parse(begin->body)["instructions"];
  recipe.replace(recipe.find("<your-ca-key>"), 13, Path("tenant_ca"));
  fs::create_directory(Path("recipe"));
  auto ran = RunTool({"env", "TARNO_TOKEN=" + token_, "/bin/sh", "-c",
                      "cd " + Path("recipe") + " && " + recipe});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  auto answer = nlohmann::json::parse(ran.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << ran.out;
  EXPECT_EQ(answer["key_id"], "tarno-delegation");
  EXPECT_EQ(answer["principals"], nlohmann::json::array({"ubuntu"}));
  auto look = Call("GET", "/api/v1/delegations");
  ASSERT_TRUE(look && look->status == 200) << (look ? look->body : "");
  EXPECT_EQ(nlohmann::json::parse(look->body), answer);
}

// The guest stand-in: a real sshd per VM, as root in a mount namespace of its own.
class GuestSSHE2E : public SSHE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the guest's sshd runs in a mount namespace as another uid";
    }
    if (::access((std::string(TARNO_GUEST_SSHD_DIR) + "/usr/sbin/sshd").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no sshd under " << TARNO_GUEST_SSHD_DIR << " (scripts/setup.sh unpacks it)";
    }
    SSHE2E::SetUp();
  }

  // ssh into the guest at `addr` as "ubuntu", known hosts and identity given; its result.
  sshkey::testutil::RunResult SSH(const std::string& addr, const std::string& known_hosts,
                                  const std::string& identity, const std::string& command) {
    const std::string port = addr.substr(addr.rfind(':') + 1);
    return RunTool({"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                    "UserKnownHostsFile=" + known_hosts, "-o", "GlobalKnownHostsFile=/dev/null",
                    "-o", "StrictHostKeyChecking=yes", "-o", "HostKeyAlias=" + tenant_ + ".web1",
                    "-o", "IdentitiesOnly=yes", "-o", "ConnectTimeout=10", "-i", identity, "-p", port,
                    "ubuntu@127.0.0.1", command});
  }
};

TEST_F(GuestSSHE2E, TenantCertificateLogsInToACertifiedGuest) {
  StartServer(GateConfig());
  const std::string ca = ServedCA();
  // The tenant's CA, registered before the VM is made, as creation requires.
  ASSERT_NO_FATAL_FAILURE(RegisterUserCA(KeyGen("tenant_ca")));
  const std::string vm = CreateVM("web1");
  ASSERT_FALSE(vm.empty());
  Process& agent = Agent({"--guest-sshd", TARNO_GUEST_SSHD_DIR, "--cloud-init-status", "3"});
  auto ready = agent.WaitForLine("INFO guest ssh ready vm=" + vm, 30s);
  ASSERT_TRUE(ready) << agent.Stderr() << server_->Stderr();
  const std::string addr = ready->substr(ready->find("addr=") + 5);
  auto desired = WaitForVM(agent, vm, [](const nlohmann::json& v) {
    return !v.value("ssh_host_cert", "").empty();
  });
  ASSERT_TRUE(desired);
  auto cert = sshkey::ParseAuthorizedKey((*desired)["ssh_host_cert"].get<std::string>());
  ASSERT_TRUE(cert && cert->key.Cert());
  EXPECT_EQ(cert->key.Cert()->principals, std::vector<std::string>{tenant_ + ".web1"});

  // The user's key, certified by the tenant's CA for "ubuntu"; another by a CA never
  // registered.
  KeyGen("user");
  auto signed_user = RunTool({"ssh-keygen", "-q", "-s", Path("tenant_ca"), "-I", "alice", "-n",
                              "ubuntu", "-V", "-5m:+1h", Path("user.pub")});
  ASSERT_EQ(signed_user.code, 0) << signed_user.err;
  KeyGen("rogue_ca");
  KeyGen("rogue_user");
  auto signed_rogue = RunTool({"ssh-keygen", "-q", "-s", Path("rogue_ca"), "-I", "mallory", "-n",
                               "ubuntu", "-V", "-5m:+1h", Path("rogue_user.pub")});
  ASSERT_EQ(signed_rogue.code, 0) << signed_rogue.err;

  const std::string known = Path("known_hosts");
  ASSERT_TRUE(base::WriteFileAtomic(known, "@cert-authority " + tenant_ + ".web1 " + ca, 0644));
  auto in = SSH(addr, known, Path("user"), "id -un; cloud-init status; echo status=$?");
  EXPECT_EQ(in.code, 0) << in.err;
  EXPECT_EQ(in.out, "ubuntu\nstatus=3\n") << in.err;

  auto rogue = SSH(addr, known, Path("rogue_user"), "true");
  EXPECT_EQ(rogue.code, 255) << rogue.out;
  EXPECT_NE(rogue.err.find("Permission denied"), std::string::npos) << rogue.err;

  // A host CA the client does not know: the guest is not trusted.
  const std::string other_ca = KeyGen("other_host_ca");
  const std::string wrong = Path("known_hosts_wrong");
  ASSERT_TRUE(base::WriteFileAtomic(wrong, "@cert-authority " + tenant_ + ".web1 " + other_ca, 0644));
  auto untrusted = SSH(addr, wrong, Path("user"), "true");
  EXPECT_EQ(untrusted.code, 255);
  EXPECT_NE(untrusted.err.find("Host key verification failed"), std::string::npos) << untrusted.err;
}

}  // namespace
}  // namespace tarno::e2e
