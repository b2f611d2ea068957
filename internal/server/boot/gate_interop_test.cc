// The gate as start-up runs it (real store file, the server's SSH CA, audit writer) against
// Debian's OpenSSH client: user certificates from `ssh-keygen -s`, the gate's certificate
// checked through "@cert-authority" with StrictHostKeyChecking, `ssh -J` to a guest named
// "<tenant>.<name>" and "<name>", 8 MiB each way through a ProxyCommand with each cipher and
// re-keying on either side, the refusal table as the client prints it with the audit
// reasons, and ssh-keyscan reading the gate's certificate.
//
// The guest is this package family's own SSH server with a host certificate of the same CA
// for the guest principal; it echoes direct-tcpip channels, so the last hop runs with -W.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/server/boot/fatal.h"
#include "internal/server/boot/gate_listener.h"
#include "internal/server/boot/gate_store.h"
#include "internal/server/boot/gate_testutil.h"
#include "internal/server/sshca/sshca.h"
#include "internal/server/sshgate/gate_testutil.h"
#include "internal/server/sshserver/keys_testutil.h"
#include "internal/server/sshserver/server_testutil.h"
#include "internal/sshkey/sshkey_testutil.h"

namespace tarno::server::boot {
namespace {

using sshkey::testutil::RunResult;
using sshkey::testutil::RunTool;
using sshkey::testutil::WriteFile;

constexpr std::string_view kOfflineHost = "offline-host";

class GateInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ssh", "ssh-keygen", "ssh-keyscan"}) {
      if (!sshkey::testutil::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    acme_ = world_.Tenant("acme@example.com");
    other_ = world_.Tenant("other@example.com");
    host_ = world_.Host(acme_);
    web_ = world_.VM(host_, "web");
    (void)world_.VM(world_.Host(other_), "web");
    ASSERT_TRUE(world_.st().CreateVM([&] {
      store::VM vm;
      vm.ID = "vm-offline";
      vm.HostID = world_.Host(acme_);
      offline_host_ = vm.HostID;
      vm.Name = "db";
      vm.ImageURL = "https://images.test/noble.img";
      vm.ImageSHA256 = std::string(64, 'a');
      vm.VCPUs = vm.MemMB = vm.DiskGB = 1;
      vm.PowerState = "running";
      vm.TrustedCAs = std::vector<store::TrustedCA>{};
      return vm;
    }()));

    // The tenant's user CA and the user's key with its certificate.
    Keygen("ca");
    Keygen("stranger");
    Keygen("id");
    ASSERT_EQ(Sign("id", "ca", {"-n", "alice", "-z", "1"}), 0);
    auto ca = sshkey::ParseAuthorizedKey(Read(world_.File("ca.pub")));
    ASSERT_TRUE(ca);
    ASSERT_TRUE(world_.st().AddTenantUserCA(acme_, sshkey::AuthorizedKeyLine(ca->key), "",
                                            "ops", "acme@example.com"));

    auto server_ca = sshca::CA::New(world_.File("ssh_ca.key"), world_.File("ssh_host.key"),
                                    std::string(32, 'k'), base::Log());
    ASSERT_TRUE(server_ca) << server_ca.error().Text();
    ca_ = std::make_unique<sshca::CA>(std::move(*server_ca));
    WriteFile(world_.File("known_hosts"), "@cert-authority * " + ca_->HostCAAuthorizedKey());

    // The guest: a host certificate of the server's CA for its guest principal; logins with
    // the tenant's user certificates.
    auto guest_cert = sshca::SignHostCert(ca_->HostCA(), guest_key_.PlainPublic(),
                                          {acme_ + ".web"}, acme_ + ".web",
                                          base::SystemClock().Now(), sshca::HostCertTTL);
    ASSERT_TRUE(guest_cert);
    sshserver::ServerConfig gcfg;
    gcfg.host_key = *guest_key_.WithCertificate(*guest_cert);
    gcfg.authenticate = [user_ca = ca->key](const sshserver::AuthRequest& req)
        -> base::Result<sshserver::Permissions> {
      const sshkey::Certificate* cert = req.key.Cert();
      if (cert == nullptr || !(cert->signature_key == user_ca)) return base::Fail("no");
      sshkey::CertCheck check;
      check.now = base::SystemClock().Now();
      if (auto st = sshkey::CheckCertificate(*cert, check); !st) return base::Fail(st.error());
      return sshserver::Permissions{};
    };
    guest_ = std::make_unique<sshserver::testutil::TestServer>(gcfg, guest_echo_);
  }

  void StartGate(uint64_t rekey_bytes = uint64_t{1} << 30) {
    GateListenerConfig cfg;
    cfg.ca = ca_.get();
    cfg.listen = "127.0.0.1:0";
    cfg.domain = "127.0.0.1";
    cfg.gate.rekey_bytes = rekey_bytes;
    gate_store_ = StoreForGate(world_.st());
    auto dial = [this](const base::Context&, std::string_view host_id, std::string_view,
                       uint32_t) -> base::Result<std::unique_ptr<sshgate::Tunnel>> {
      if (host_id == offline_host_) return base::Fail("agent offline");
      auto s = sshserver::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                               guest_->Addr());
      if (!s) return base::Fail(s.error());
      return std::make_unique<sshgate::testutil::SocketTunnel>(std::move(*s));
    };
    auto run = StartListener(cfg, *gate_store_, dial, fatal_, tasks_);
    ASSERT_TRUE(run) << run.error().Text();
    gate_ = std::move(*run);
    port_ = gate_->Addr().substr(gate_->Addr().rfind(':') + 1);
    WriteConfig();
  }

  void TearDown() override {
    gate_.reset();
    guest_.reset();
  }

  void Keygen(const std::string& name) {
    RunResult r = RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f",
                           world_.File(name)});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Certifies `key`.pub with `ca` (extra ssh-keygen options), writing `key`-cert.pub.
  int Sign(const std::string& key, const std::string& ca, std::vector<std::string> extra) {
    std::vector<std::string> argv{"ssh-keygen", "-q", "-s", world_.File(ca), "-I", key + "-id"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(world_.File(key + ".pub"));
    RunResult r = RunTool(argv);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code;
  }

  std::string Read(const std::string& path) {
    auto text = base::ReadFile(path);
    EXPECT_TRUE(text) << text.error().Text();
    return text ? *text : "";
  }

  // Every ssh process of a run (the jump's too) reads its configuration file: "base" has
  // no identity (identity files add up, so a refused key must be the only one), "ssh_config"
  // adds alice's certified key.
  void WriteConfig() {
    const std::string base =
        "Host *\n"
        "  IdentitiesOnly yes\n"
        "  IdentityAgent none\n"
        "  BatchMode yes\n"
        "  StrictHostKeyChecking yes\n"
        "  GlobalKnownHostsFile /dev/null\n"
        "  UserKnownHostsFile " + world_.File("known_hosts") + "\n";
    WriteFile(world_.File("base"), base);
    WriteFile(world_.File("ssh_config"), base + "  IdentityFile " + world_.File("id") + "\n");
  }

  RunResult Ssh(const std::string& args, const std::string& config = "ssh_config") {
    return RunTool({"sh", "-c", "exec timeout 120 ssh -F " + world_.File(config) + " " + args});
  }

  std::string Gate() const { return "alice@127.0.0.1 -p " + port_; }
  std::string Jump() const { return "-J alice@127.0.0.1:" + port_; }

  testutil::StoreWorld world_;
  std::string acme_, other_, host_, web_, offline_host_;
  std::unique_ptr<sshca::CA> ca_;
  sshkey::Signer guest_key_ = sshserver::testutil::NewKey();
  sshserver::testutil::EchoHandler guest_echo_{/*any_type=*/false};
  std::unique_ptr<sshserver::testutil::TestServer> guest_;
  FatalQueue fatal_{3};
  base::TaskGroup tasks_;
  std::unique_ptr<GateStore> gate_store_;
  std::unique_ptr<RunningGate> gate_;
  std::string port_;
};

TEST_F(GateInteropTest, JumpToTheGuestByPrincipalAndByNameWithAuditRows) {
  StartGate();
  struct Case {
    std::string name;
    std::string guest;  // as the user writes it
    std::string alias;  // the name its host certificate carries, when different
  } cases[] = {
      {"tenant and name", acme_ + ".web", ""},
      {"name alone", "web", acme_ + ".web"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string opts = "-vvv " + Jump() + " -W x:22";
    if (!c.alias.empty()) opts += " -o HostKeyAlias=" + c.alias;
    RunResult r = Ssh(opts + " alice@" + c.guest + " <<'EOF'\nhello guest\nEOF");
    EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    EXPECT_EQ(r.out, "hello guest\n");
    EXPECT_NE(r.err.find("will use strict KEX ordering"), std::string::npos);
    ++n;
    auto tunnels = world_.WaitAudit(acme_, "gate.tunnel", n);
    ASSERT_EQ(tunnels.size(), n);
    EXPECT_EQ(tunnels.front().Action, "gate.tunnel");
    EXPECT_NE(tunnels.front().Detail.find("\"vm_id\":\"" + web_ + "\""), std::string::npos);
  }
  auto logins = world_.WaitAudit(acme_, "gate.auth", 2);
  ASSERT_EQ(logins.size(), 2u);
  for (const auto& l : logins) {
    EXPECT_EQ(l.Action, "gate.auth");
    EXPECT_EQ(l.Detail,
              R"({"key_id":"id-id","remote":"127.0.0.1","serial":"1","user":"alice"})");
  }
}

TEST_F(GateInteropTest, EightMiBEachWayWithEachCipherAndRekeying) {
  std::string data;
  for (int i = 0; data.size() < 8 * 1024 * 1024; ++i) data += base::Sha256(std::to_string(i));
  WriteFile(world_.File("in"), data);
  const std::string in_sha = base::Sha256Hex(data);
  for (uint64_t gate_rekey : {uint64_t{1} << 30, uint64_t{64} * 1024}) {
    StartGate(gate_rekey);
    for (const std::string cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"}) {
      SCOPED_TRACE(cipher + " gate rekey " + std::to_string(gate_rekey));
      const std::string proxy = "ssh -F " + world_.File("ssh_config") +
                                " -o RekeyLimit=64K -o Ciphers=" + cipher + " -W %h:%p " +
                                Gate();
      RunResult r = Ssh("-o ProxyCommand='" + proxy + "' -W x:22 alice@" + acme_ + ".web <" +
                        world_.File("in") + " >" + world_.File("out"));
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(base::Sha256Hex(Read(world_.File("out"))), in_sha);
    }
    gate_.reset();
  }
}

TEST_F(GateInteropTest, RefusalsAsTheClientPrintsThemWithTheirAuditReasons) {
  StartGate();
  // Credentials, each a key with its own certificate (or none). A host certificate is not
  // here: OpenSSH's client ignores one as a user credential ("not a user certificate") and
  // never offers it, so the gate's own tests send it with the test client.
  struct Cred {
    std::string name;
    std::string ca;  // empty: a plain key
    std::vector<std::string> sign;
    std::string reason;
  } creds[] = {
      {"plain key", "", {}, "sshgate: only certificate authentication is accepted"},
      {"unregistered CA", "stranger", {"-n", "alice"},
       "sshgate: certificate not signed by a registered tenant CA"},
      {"no principals", "ca", {}, "sshgate: certificate has no principals"},
      {"revoked serial", "ca", {"-n", "alice", "-z", "66"}, "ssh: certificate serial 66 revoked"},
      {"force-command", "ca", {"-n", "alice", "-O", "force-command=/bin/true"},
       "ssh: unsupported critical option \"force-command\" in certificate"},
      {"foreign source-address", "ca", {"-n", "alice", "-O", "source-address=192.0.2.0/24"},
       "source address 127.0.0.1 is not permitted by the certificate"},
      {"not yet valid", "ca", {"-n", "alice", "-V", "+1d:+2d"}, "ssh: cert is not yet valid"},
      {"expired", "ca", {"-n", "alice", "-V", "20200101:20200102"}, "ssh: cert has expired"},
  };
  ASSERT_TRUE(world_.st().RevokeSSHCert(acme_, 66, "lost"));
  size_t n = 0;
  for (size_t i = 0; i < std::size(creds); ++i) {
    const auto& c = creds[i];
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(i);
    Keygen(key);
    // ssh offers a certificate and then its key alone, whose refusal would come last: with a
    // certificate it is told to use certificate algorithms only.
    std::string opts = "-i " + world_.File(key);
    if (!c.ca.empty()) {
      ASSERT_EQ(Sign(key, c.ca, c.sign), 0);
      opts += " -o PubkeyAcceptedAlgorithms=ssh-ed25519-cert-v01@openssh.com";
    }
    RunResult r = Ssh(opts + " -W web:22 " + Gate() + " </dev/null", "base");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos) << r.err;
    auto denied = world_.WaitAudit("system", "gate.auth.denied", ++n);
    ASSERT_EQ(denied.size(), n);
    EXPECT_EQ(denied.front().Detail,
              nlohmann::json({{"reason", c.reason}, {"remote", "127.0.0.1"}}).dump());
  }

  struct Target {
    std::string name;
    std::string args;
    std::string client_text;
    std::string reason;  // empty: not audited
  } targets[] = {
      {"port 80", "-W web:80", "administratively prohibited: only port 22 is permitted",
       "port 80 not permitted"},
      {"foreign tenant prefix", "-W " + other_ + ".web:22", "connect failed: unknown VM",
       "unknown VM"},
      {"tenant and nothing", "-W " + acme_ + ".:22", "connect failed: unknown VM", "unknown VM"},
      {"unknown VM", "-W nosuch:22", "connect failed: unknown VM", "unknown VM"},
      {"agent offline", "-W db:22", "connect failed: cannot reach VM", "host unreachable"},
      {"100-byte host", "-W " + std::string(100, 'h') + ":22", "connect failed: unknown VM",
       "unknown VM"},
      {"session channel", "true", "unknown channel type: only direct-tcpip is permitted", ""},
  };
  size_t m = 0;
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    RunResult r = Ssh(t.args == "true" ? Gate() + " true </dev/null"
                                       : t.args + " " + Gate() + " </dev/null");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("channel 0: open failed: " + t.client_text), std::string::npos)
        << r.err;
    if (t.reason.empty()) continue;
    auto denied = world_.WaitAudit(acme_, "gate.tunnel.denied", ++m);
    ASSERT_EQ(denied.size(), m);
    EXPECT_NE(denied.front().Detail.find(R"("reason":")" + t.reason + "\""), std::string::npos)
        << denied.front().Detail;
  }
  auto denied = world_.Audit(acme_, "gate.tunnel.denied");
  ASSERT_FALSE(denied.empty());
  EXPECT_NE(denied.front().Detail.find(R"("target":")" + std::string(64, 'h') + "\""),
            std::string::npos)
      << denied.front().Detail;
}

TEST_F(GateInteropTest, KeyscanReadsTheGateCertificate) {
  StartGate();
  RunResult scan = RunTool({"sh", "-c",
                            "timeout 60 ssh-keyscan -c -p " + port_ + " 127.0.0.1 2>/dev/null"
                            " | ssh-keygen -L -f -"});
  ASSERT_EQ(scan.code, 0) << scan.err;
  EXPECT_NE(scan.out.find("Type: ssh-ed25519-cert-v01@openssh.com host certificate"),
            std::string::npos)
      << scan.out;
  EXPECT_NE(scan.out.find("Key ID: \"tarno-gate\""), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("Principals: \n                127.0.0.1\n"), std::string::npos)
      << scan.out;
  EXPECT_NE(scan.out.find(sshkey::Fingerprint(ca_->HostCA().PlainPublic())), std::string::npos)
      << scan.out;
}

}  // namespace
}  // namespace tarno::server::boot
