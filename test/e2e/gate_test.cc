// Black-box tests of the SSH jump gate, end to end: the real tarno-server with ssh_listen,
// the real tarno-agent joined through the API, a VM booted by tarno-fakehv whose card is
// relayed into a guest namespace, and in that guest Debian's sshd set up the way cloud-init
// would set it up from the VM's seed disk (host key and certificate, user CA, drop-in).
// Users come in with Debian's OpenSSH client and `ssh -J`, holding certificates made with
// `ssh-keygen -s` and trusting only "@cert-authority * <the served CA>". The agent sets up
// host networking, so the program runs as root in a network namespace of its own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/seed/seed_testutil.h"
#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/wait_testutil.h"
#include "internal/cloudinit/mime/header.h"
#include "internal/cloudinit/mime/mediatype.h"
#include "internal/cloudinit/mime/multipart_testutil.h"
#include "internal/cloudinit/yamltree/yamltree.h"
#include "internal/httpget/testserver_testutil.h"
#include "internal/server/store/store.h"
#include "internal/sshkey/sshkey_testutil.h"
#include "test/e2e/fleet.h"
#include "test/e2e/http.h"
#include "test/e2e/process.h"
#include "test/netns/netns_testutil.h"
#include "tools/fakehv/fakehv_testutil.h"

namespace tarno::e2e {
namespace {

namespace fs = std::filesystem;
namespace nt = tarno::testutil;
namespace hv = tarno::tools::fakehv::testutil;
namespace yt = tarno::cloudinit::yamltree;
using base::testutil::WaitUntil;
using namespace std::chrono_literals;
using nlohmann::json;
using server::store::Store;
using sshkey::testutil::RunResult;
using sshkey::testutil::RunTool;

constexpr auto kGuestBoot = 60s;
// The guest's only user, "ubuntu", and the uid its sshd runs as.
constexpr int kGuestUID = 64123;

std::string Quoted(const std::string& s) { return json(s).dump(); }

std::string OpenSSHRoot() { return TARNO_GUEST_SSHD_DIR; }

// Polls `probe` until it holds or `within` passes (for what nothing announces: a row
// written by another process).
// The value of `key` in the mapping `map` of `doc`; nullopt when absent.
std::optional<yt::NodeId> Lookup(const yt::Document& doc, yt::NodeId map, const std::string& key) {
  const yt::Node& m = doc.nodes[map];
  if (m.kind != yt::Kind::kMapping) return std::nullopt;
  for (size_t i = 0; i + 1 < m.items.size(); i += 2) {
    if (doc.nodes[m.items[i]].value == key) return m.items[i + 1];
  }
  return std::nullopt;
}

// What the guest's cloud-init takes from the seed for sshd: the host key and certificate
// ("ssh_keys") and the files it writes ("write_files", by path).
struct SeedSSH {
  std::string host_key, host_cert;
  std::map<std::string, std::string> files;
};

base::Result<SeedSSH> ReadSeed(const std::string& iso) {
  auto entries = agent::seed::testutil::ReadISO(iso, /*rock_ridge=*/true);
  if (!entries) return base::Fail(entries.error());
  std::string user_data;
  for (const auto& e : *entries) {
    if (e.path == "user-data") user_data = e.content;
  }
  if (user_data.empty()) return base::Fail("no user-data on the seed");
  // A multipart archive whose last part is the agent's own cloud-config.
  auto msg = cloudinit::mime::ReadMessage(user_data);
  if (!msg) return base::Fail(msg.error());
  auto type = cloudinit::mime::ParseMediaType(cloudinit::mime::HeaderGet(msg->header, "Content-Type"));
  if (!type) return base::Fail(type.error());
  auto parts = cloudinit::mime::testutil::ReadAllParts(msg->body, type->params["boundary"]);
  if (!parts) return base::Fail(parts.error());
  if (parts->empty()) return base::Fail("user-data has no parts");
  const std::string doc_text = parts->back().body;
  yt::Reader reader(doc_text);
  auto doc = reader.Next();
  if (!doc) return base::Fail(doc.error());
  if (!*doc) return base::Fail("user-data holds no document");
  const yt::Document& d = **doc;
  SeedSSH out;
  if (auto keys = Lookup(d, d.root, "ssh_keys")) {
    if (auto k = Lookup(d, *keys, "ed25519_private")) out.host_key = d.nodes[*k].value;
    if (auto c = Lookup(d, *keys, "ed25519_certificate")) out.host_cert = d.nodes[*c].value;
  }
  if (auto files = Lookup(d, d.root, "write_files")) {
    for (yt::NodeId f : d.nodes[*files].items) {
      auto path = Lookup(d, f, "path");
      auto content = Lookup(d, f, "content");
      if (path && content) out.files[d.nodes[*path].value] = d.nodes[*content].value;
    }
  }
  if (out.host_key.empty() || out.host_cert.empty()) return base::Fail("no host key in the seed");
  return out;
}

// /etc/passwd or /etc/group without any "ubuntu" entry, plus `line`.
std::string WithUbuntu(const std::string& path, const std::string& line) {
  std::istringstream in(base::ReadFile(path).value_or(""));
  std::string out;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && !l.starts_with("ubuntu:")) out += l + "\n";
  }
  return out + line + "\n";
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class GateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access((OpenSSHRoot() + "/usr/sbin/sshd").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no sshd under " << OpenSSHRoot() << " (scripts/setup.sh unpacks it)";
    }
    // Short: the hypervisor's sockets live below it, and socket paths have a small limit.
    static int test_number = 0;
    dir_ = fs::path("/tmp") / ("tg" + std::to_string(::getpid()) + "-" + std::to_string(++test_number));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "fakehv");
    ::chmod(dir_.c_str(), 0755);  // the guest user walks into its own directory
    std::ofstream(dir_ / "fw") << "firmware";
    // The agent hands its environment to the hypervisors it starts.
    ::setenv("FAKEHV_DIR", (dir_ / "fakehv").c_str(), 1);
    images_.Route("/base.img", httpget::testutil::Reply::Body(200, image_));

    auto st = Store::Open(db(), kPool);
    ASSERT_TRUE(st) << st.error().Text();
    auto tenant = (*st)->CreateTenantForIdentity("https://issuer.test", "alice", "alice@example.test");
    ASSERT_TRUE(tenant) << tenant.error().Text();
    tenant_ = tenant->ID;
    auto token = (*st)->CreateAPIToken(tenant_, "e2e", {});
    ASSERT_TRUE(token) << token.error().Text();
    token_ = token->Secret;
    st->reset();

    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(JoinAgent());
    // The tenant's CA, registered before the VM is made, as creation requires.
    ASSERT_NO_FATAL_FAILURE(RegisterUserCA(KeyGen("tenant_ca")));
    ASSERT_NO_FATAL_FAILURE(BootGuest("web1"));
    ASSERT_NO_FATAL_FAILURE(WriteSSHConfig());
  }

  void TearDown() override {
    if (sshd_) {
      ::kill(sshd_->pid(), SIGKILL);
      sshd_.reset();
    }
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(20s);
      agent_.reset();
    }
    KillHypervisors();
    server_.reset();
    guest_.reset();
    // The run's namespace is this program's own: every link and rule here is the test's.
    auto links = nt::Cmd({"ip", "-o", "link", "show"});
    std::istringstream in(links.value_or(""));
    for (std::string line; std::getline(in, line);) {
      const size_t a = line.find(": "), b = line.find_first_of(":@", a + 2);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string name = line.substr(a + 2, b - a - 2);
      if (name != "lo") [[maybe_unused]] auto gone = nt::Cmd({"ip", "link", "del", name});
    }
    [[maybe_unused]] auto flushed = nt::Cmd({"nft", "flush", "ruleset"});
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string db() const { return (dir_ / "tarno.db").string(); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  void StartServer() {
    http_port_ = FreePort();
    gate_port_ = std::to_string(FreePort());
    const std::string quic = "127.0.0.1:" + std::to_string(FreePort(true));
    const std::string http = "127.0.0.1:" + std::to_string(http_port_);
    const std::string extra =
        ",\"ssh_listen\":\"127.0.0.1:" + gate_port_ + "\",\"ssh_ca_key\":" + Quoted(Path("ssh_ca")) +
        ",\"ssh_host_key\":" + Quoted(Path("ssh_host")) +
        ",\"default_images\":{\"amd64\":{\"url\":" + Quoted(images_.URL("/base.img")) +
        ",\"sha256\":" + Quoted(base::Sha256Hex(image_)) + "}}";
    ASSERT_TRUE(base::WriteFileAtomic(Path("server.json"), ServerConfig(http, quic, db(), extra), 0600));
    server_ = std::make_unique<Process>(std::vector<std::string>{
        BuiltProgram("cmd/tarno-server/tarno-server"), "-config", Path("server.json")});
    ASSERT_TRUE(server_->WaitForLine("INFO ssh jump gate listening", 20s)) << server_->Stderr();
    ASSERT_TRUE(server_->WaitForLine("INFO http listening", 20s)) << server_->Stderr();
    ASSERT_TRUE(WaitUntil([&] { return HttpRequest(http_port_, "GET", "/livez").has_value(); }, 20s));
    auto ca = HttpRequest(http_port_, "GET", "/api/v1/ssh-ca");
    ASSERT_TRUE(ca && ca->status == 200);
    served_ca_ = json::parse(ca->body).value("ca", "");
    ASSERT_TRUE(served_ca_.starts_with("ssh-ed25519 ")) << ca->body;
  }

  // `tarno-agent join` with a blob the API minted, then the agent on tarno-fakehv.
  void JoinAgent() {
    auto minted = Call("POST", "/api/v1/enroll-tokens");
    ASSERT_EQ(minted.status, 201) << minted.body;
    const std::string state = Path("agent");
    Process join({BuiltProgram("cmd/tarno-agent/tarno-agent"), "--state-dir", state, "join",
                  json::parse(minted.body)["join"].get<std::string>()});
    ASSERT_EQ(join.Wait(30s), 0) << join.Stdout() << join.Stderr();
    const std::string mark = "Enrolled: host_id=";
    const std::string out = join.Stdout();
    ASSERT_NE(out.find(mark), std::string::npos) << out;
    host_id_ = out.substr(out.find(mark) + mark.size(), 32);
    agent_ = std::make_unique<Process>(std::vector<std::string>{
        BuiltProgram("cmd/tarno-agent/tarno-agent"), "--state-dir", state, "--bootstrap-url", "",
        "--ch-bin", BuiltProgram("tools/fakehv/tarno-fakehv"), "--firmware", Path("fw")});
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& h : json::parse(Call("GET", "/api/v1/hosts").body, nullptr, false)) {
            if (h.value("id", "") == host_id_ && h.value("online", false)) return true;
          }
          return false;
        },
        30s))
        << agent_->Stderr();
  }

  HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = HttpRequest(http_port_, method, path, body,
                         "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n");
    EXPECT_TRUE(r) << method << " " << path;
    return r.value_or(HttpResponse{});
  }

  void RegisterUserCA(const std::string& public_key) {
    auto r = Call("POST", "/api/v1/user-cas", json{{"public_key", public_key}, {"label", "e2e"}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // A new Ed25519 key pair made by ssh-keygen at `name` (and `name`.pub); the public line.
  std::string KeyGen(const std::string& name) {
    auto r = RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", Path(name)});
    EXPECT_EQ(r.code, 0) << r.err;
    return base::ReadFile(Path(name) + ".pub").value_or("");
  }

  // A user key `name` certified by `ca` with `extra` ssh-keygen options (-n, -z, -O ...).
  void UserCert(const std::string& name, const std::string& ca, std::vector<std::string> extra) {
    KeyGen(name);
    std::vector<std::string> argv{"ssh-keygen", "-q", "-s", Path(ca), "-I", name + "-id", "-V", "-5m:+1h"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Path(name) + ".pub");
    auto r = RunTool(argv);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // The VM made through the API, booted by the agent on tarno-fakehv with its card in a
  // guest namespace; there, an address by DHCP from the agent and sshd set up from the seed.
  void BootGuest(const std::string& name) {
    auto ns = nt::Netns::Make("guest");
    ASSERT_TRUE(ns) << ns.error().Text();
    guest_ = std::make_unique<nt::Netns>(std::move(*ns));
    auto made = Call("POST", "/api/v1/vms", json{{"host_id", host_id_}, {"name", name}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    vm_id_ = json::parse(made.body)["id"];
    // Read when the hypervisor starts, which comes after the host key's certificate, the
    // image download and the disks.
    hv::WriteFaults((dir_ / "fakehv").string(), vm_id_, json{{"guest_netns", guest_->name()}});
    ASSERT_TRUE(hv::Events((dir_ / "fakehv").string(), vm_id_).WaitFor("nic", kGuestBoot))
        << agent_->Stderr();

    // DHCP as the guest's network set-up does it, the lease applied to eth0.
    const std::string script = Path("udhcpc.sh");
    std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = bound ] || exit 0\n"
                             "ip addr add \"$ip/$subnet\" dev \"$interface\"\n"
                             "echo \"$ip\" > " << Path("guest_ip") << "\n";
    ::chmod(script.c_str(), 0700);
    Process dhcp(guest_->Exec({"udhcpc", "-i", "eth0", "-f", "-q", "-n", "-t", "10", "-T", "1", "-s", script}));
    ASSERT_EQ(dhcp.Wait(60s), 0) << dhcp.Stderr() << agent_->Stderr();
    guest_ip_ = base::ReadFile(Path("guest_ip")).value_or("");
    ASSERT_FALSE(guest_ip_.empty());
    guest_ip_.pop_back();

    auto seed = ReadSeed(Path("agent/vms/" + vm_id_ + "/seed.iso"));
    ASSERT_TRUE(seed) << seed.error().Text();
    ASSERT_NO_FATAL_FAILURE(StartGuestSSHD(*seed));
  }

  // sshd in the guest namespace on port 22, configured from the seed: Debian's sshd with
  // the seed's drop-in, its files under the guest's own /etc/ssh. It runs as the guest user
  // (the only user a non-root sshd can log in), in a mount namespace where /etc/passwd and
  // /etc/group add "ubuntu".
  void StartGuestSSHD(const SeedSSH& seed) {
    const std::string root = Path("guest");
    const std::string etc = root + "/etc/ssh";
    fs::create_directories(etc);
    fs::create_directories(root + "/home");
    const std::string uid = std::to_string(kGuestUID);
    auto write = [](const std::string& path, const std::string& text, mode_t mode) {
      ASSERT_TRUE(base::WriteFileAtomic(path, text, mode)) << path;
    };
    write(etc + "/ssh_host_ed25519_key", seed.host_key, 0600);
    for (const auto& [path, content] : seed.files) {
      if (!path.starts_with("/etc/ssh/")) continue;
      fs::create_directories(fs::path(root + path).parent_path());
      write(root + path, content, 0644);
    }
    // The certificate lands beside the key, as cloud-init's ssh module writes it.
    write(etc + "/ssh_host_ed25519_key-cert.pub", seed.host_cert, 0644);
    const auto drop_in = std::find_if(seed.files.begin(), seed.files.end(), [](const auto& f) {
      return f.first.starts_with("/etc/ssh/sshd_config.d/");
    });
    ASSERT_NE(drop_in, seed.files.end()) << "no sshd drop-in in the seed";
    const std::string config = Replace(drop_in->second, "/etc/ssh/", etc + "/") +
                               "ListenAddress 0.0.0.0:22\n"
                               "AuthorizedKeysFile none\n"
                               "PasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\n"
                               "UsePAM no\n"
                               "PidFile none\n"
                               "StrictModes no\n";
    write(root + "/sshd_config", config, 0644);
    write(root + "/passwd", WithUbuntu("/etc/passwd", "ubuntu:x:" + uid + ":" + uid + ":ubuntu:" + root + "/home:/bin/sh"), 0644);
    write(root + "/group", WithUbuntu("/etc/group", "ubuntu:x:" + uid + ":"), 0644);
    ASSERT_EQ(::chown((etc + "/ssh_host_ed25519_key").c_str(), kGuestUID, kGuestUID), 0);
    ASSERT_EQ(::chown((root + "/home").c_str(), kGuestUID, kGuestUID), 0);
    // Port 22 for an unprivileged sshd, in the guest's namespace only.
    ASSERT_TRUE(nt::Cmd(guest_->Exec({"sysctl", "-q", "-w", "net.ipv4.ip_unprivileged_port_start=22"})));
    sshd_ = std::make_unique<Process>(guest_->Exec(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
         "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && exec setpriv "
         "--reuid=\"$3\" --regid=\"$3\" --clear-groups env LD_LIBRARY_PATH=\"$4\" \"$5\" -D -e -f \"$6\"",
         "sh", root + "/passwd", root + "/group", uid, OpenSSHRoot() + "/usr/lib/x86_64-linux-gnu",
         OpenSSHRoot() + "/usr/sbin/sshd", root + "/sshd_config"}));
    ASSERT_TRUE(sshd_->WaitForLine("Server listening on 0.0.0.0 port 22", 20s)) << sshd_->Stderr();
  }

  // The client's configuration: only the given identity, the served CA as the one trusted
  // host authority, no prompts.
  void WriteSSHConfig() {
    ASSERT_TRUE(base::WriteFileAtomic(Path("known_hosts"), "@cert-authority * " + served_ca_, 0644));
    for (const std::string id : {"alice", "root_only", "revoked"}) {
      ASSERT_TRUE(base::WriteFileAtomic(
          Path("ssh_config_" + id),
          "Host *\n"
          "  IdentitiesOnly yes\n"
          "  IdentityAgent none\n"
          "  BatchMode yes\n"
          "  StrictHostKeyChecking yes\n"
          "  GlobalKnownHostsFile /dev/null\n"
          "  ConnectTimeout 20\n"
          "  UserKnownHostsFile " + Path("known_hosts") + "\n"
          "  IdentityFile " + Path(id) + "\n",
          0644));
    }
  }

  // ssh with the configuration of identity `id` and `args`, bounded.
  RunResult Ssh(const std::string& id, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"timeout", "120", "ssh", "-F", Path("ssh_config_" + id)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
  }
  std::string Jump() const { return "alice@127.0.0.1:" + gate_port_; }

  // Every audit row so far as (tenant, action, detail), oldest first, read with the sqlite3
  // program while the server runs.
  std::vector<std::tuple<std::string, std::string, std::string>> AuditRows(const std::string& prefix) {
    auto r = RunTool({"sqlite3", "-readonly", "-json", "-cmd", ".timeout 2000", db(),
                      "SELECT tenant, action, detail FROM audit_log WHERE action LIKE '" + prefix +
                          "%' ORDER BY id"});
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    if (r.code != 0 || r.out.empty()) return out;
    auto rows = json::parse(r.out, nullptr, false);
    for (const auto& row : rows) out.emplace_back(row["tenant"], row["action"], row["detail"]);
    return out;
  }
  // Waits until the row (tenant, action, detail) has been written; false after 20 s.
  bool HasAudit(const std::string& tenant, const std::string& action, const json& detail) {
    return WaitUntil(
        [&] {
          for (const auto& [t, a, d] : AuditRows("gate.")) {
            if (t == tenant && a == action && json::parse(d, nullptr, false) == detail) return true;
          }
          return false;
        },
        20s);
  }
  std::string DumpAudit() {
    std::string s;
    for (const auto& [t, a, d] : AuditRows("")) s += t + " " + a + " " + d + "\n";
    return s;
  }

  // The hypervisors outlive the agent by design; the test ends them.
  void KillHypervisors() {
    if (vm_id_.empty()) return;
    for (const auto& ev : hv::Events((dir_ / "fakehv").string(), vm_id_).All()) {
      if (ev.value("event", "") != "start") continue;
      const long pid = ev.value("pid", 0L);
      if (pid <= 0) continue;
      const std::string cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      if (cmdline.find("tarno-fakehv") == std::string::npos) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      hv::WaitExit(static_cast<pid_t>(pid), 5s);
    }
  }

  fs::path dir_;
  httpget::testutil::TestServer images_;
  const std::string image_ = std::string(1 << 20, 'i');
  std::string tenant_, token_, host_id_, vm_id_, served_ca_, gate_port_, guest_ip_;
  int http_port_ = 0;
  std::unique_ptr<Process> server_, agent_, sshd_;
  std::unique_ptr<nt::Netns> guest_;
};

TEST_F(GateE2E, JumpReachesTheGuestByPrincipalAndByNameAndIsAudited) {
  ASSERT_NO_FATAL_FAILURE(UserCert("alice", "tenant_ca", {"-n", "ubuntu", "-z", "41"}));
  const std::string principal = tenant_ + ".web1";
  // By the guest principal; by the VM name alone, the guest's certificate then checked
  // against its principal.
  for (const std::vector<std::string>& target :
       {std::vector<std::string>{"ubuntu@" + principal},
        std::vector<std::string>{"-o", "HostKeyAlias=" + principal, "ubuntu@web1"}}) {
    std::vector<std::string> args{"-J", Jump()};
    args.insert(args.end(), target.begin(), target.end());
    args.push_back("id -un; echo on $(hostname -I)");
    auto r = Ssh("alice", args);
    ASSERT_EQ(r.code, 0) << r.err << "\n" << server_->Stderr() << agent_->Stderr();
    EXPECT_TRUE(r.out.starts_with("ubuntu\non ")) << r.out;
    EXPECT_NE(r.out.find(guest_ip_), std::string::npos) << r.out << " is not " << guest_ip_;
  }

  const json auth = {{"remote", "127.0.0.1"}, {"serial", "41"}, {"key_id", "alice-id"}, {"user", "alice"}};
  EXPECT_TRUE(HasAudit(tenant_, "gate.auth", auth)) << DumpAudit();
  // Both name the VM by its name.
  EXPECT_TRUE(HasAudit(tenant_, "gate.tunnel",
                       {{"remote", "127.0.0.1"}, {"vm_id", vm_id_}, {"host_id", host_id_}, {"target", "web1"}}))
      << DumpAudit();
  auto count = [&](const std::string& action) {
    size_t n = 0;
    for (const auto& [t, a, d] : AuditRows("gate.")) n += a == action;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return count("gate.auth") == 2 && count("gate.tunnel") == 2; }, 20s))
      << DumpAudit();
}

TEST_F(GateE2E, RefusalsReachTheClientWithTheirTextsAndAreAudited) {
  ASSERT_NO_FATAL_FAILURE(UserCert("alice", "tenant_ca", {"-n", "ubuntu", "-z", "7"}));
  ASSERT_NO_FATAL_FAILURE(UserCert("root_only", "tenant_ca", {"-n", "root", "-z", "8"}));
  ASSERT_NO_FATAL_FAILURE(UserCert("revoked", "tenant_ca", {"-n", "ubuntu", "-z", "9"}));
  auto revoke = Call("POST", "/api/v1/ssh-certs/revoke", json{{"serial", 9}, {"reason", "lost laptop"}}.dump());
  ASSERT_EQ(revoke.status, 204) << revoke.body;

  // A VM the tenant does not have, and the same name under another tenant's prefix.
  for (const std::string& host : {tenant_ + ".nope", std::string("t0ther.web1")}) {
    auto r = Ssh("alice", {"-J", Jump(), "ubuntu@" + host, "true"});
    EXPECT_EQ(r.code, 255) << r.err;
    EXPECT_NE(r.err.find("channel 0: open failed: connect failed: unknown VM"), std::string::npos) << r.err;
    EXPECT_TRUE(HasAudit(tenant_, "gate.tunnel.denied",
                         {{"remote", "127.0.0.1"}, {"target", host}, {"reason", "unknown VM"}}))
        << DumpAudit();
  }
  // A port other than 22 of a VM the tenant has.
  {
    auto r = Ssh("alice", {"-p", gate_port_, "-W", tenant_ + ".web1:80", "alice@127.0.0.1"});
    EXPECT_EQ(r.code, 255) << r.err;
    EXPECT_NE(r.err.find("channel 0: open failed: administratively prohibited: only port 22 is permitted"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(HasAudit(tenant_, "gate.tunnel.denied",
                         {{"remote", "127.0.0.1"}, {"target", tenant_ + ".web1"}, {"reason", "port 80 not permitted"}}))
        << DumpAudit();
  }
  // A certificate without the guest's login user: the gate lets it through (it audits the
  // login name, it does not compare it), the guest's sshd refuses it.
  {
    auto r = Ssh("root_only", {"-J", Jump(), "ubuntu@" + tenant_ + ".web1", "true"});
    EXPECT_EQ(r.code, 255) << r.err;
    EXPECT_NE(r.err.find("ubuntu@" + tenant_ + ".web1: Permission denied (publickey)"), std::string::npos)
        << r.err;
    EXPECT_TRUE(HasAudit(tenant_, "gate.auth",
                         {{"remote", "127.0.0.1"}, {"serial", "8"}, {"key_id", "root_only-id"}, {"user", "alice"}}))
        << DumpAudit();
  }
  // A revoked serial: the gate refuses the login; the row is the system's.
  {
    auto r = Ssh("revoked", {"-J", Jump(), "ubuntu@" + tenant_ + ".web1", "true"});
    EXPECT_EQ(r.code, 255) << r.err;
    EXPECT_NE(r.err.find("alice@127.0.0.1: Permission denied (publickey)"), std::string::npos) << r.err;
    EXPECT_TRUE(HasAudit("system", "gate.auth.denied",
                         {{"remote", "127.0.0.1"}, {"reason", "ssh: certificate serial 9 revoked"}}))
        << DumpAudit();
  }
  // Only the certificate the gate let in opened a tunnel (the guest refused it).
  size_t tunnels = 0;
  for (const auto& [t, a, d] : AuditRows("gate.tunnel")) tunnels += a == "gate.tunnel";
  EXPECT_EQ(tunnels, 1u) << DumpAudit();
}

}  // namespace
}  // namespace tarno::e2e
