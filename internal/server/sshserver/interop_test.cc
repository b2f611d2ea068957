// The server against Debian's OpenSSH client: user certificates made by ssh-keygen,
// the host certificate checked through "@cert-authority" with StrictHostKeyChecking,
// strict KEX, each cipher with re-keying on either side, bulk data through "ssh -W",
// refusal texts as the client prints them, and ssh-keyscan reading the host certificate.
#include <gtest/gtest.h>

#include <cstdio>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/server/sshserver/keys_testutil.h"
#include "internal/server/sshserver/server_testutil.h"
#include "internal/server/sshserver/sshserver.h"
#include "internal/sshkey/sshkey_testutil.h"

namespace tarno::server::sshserver {
namespace {

using sshkey::testutil::RunResult;
using sshkey::testutil::RunTool;

// Port 22 echoes; any other port is refused the way the gate refuses it.
class PortHandler : public testutil::EchoHandler {
 public:
  // Refuses only a direct-tcpip request that decodes and names another port. Other channel types,
  // and extra data that does not decode, go on to EchoHandler.
  void OnChannelOpen(std::unique_ptr<NewChannel> ch) override {
    if (ch->Type() == "direct-tcpip") {
      auto req = DecodeDirectTCPIP(ch->ExtraData());
      if (req && req->port_to_connect != 22) {
        // RefusalsReachTheClientAsTexts looks for this text in the output of ssh, so the two must
        // change together.
        ch->Reject(OpenFailure::kAdministrativelyProhibited, "only port 22 is permitted");
        return;
      }
    }
    EchoHandler::OnChannelOpen(std::move(ch));
  }
};

// Holds two separate CAs: host_ca_ signs the server's host key, and the "ca" key pair made by
// ssh-keygen signs the client's certificate. Each test starts its own server from Config() and
// runs the real tools against it, with their files in dir_.
class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ssh", "ssh-keygen", "ssh-keyscan"}) {
      // Skipping in SetUp keeps the test body from running, so a machine without OpenSSH reports a
      // skip and not a failure.
      if (!sshkey::testutil::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    Keygen("ca");
    Keygen("id");
    // Signing id.pub writes id-cert.pub beside it. The certificate names only the principal
    // "alice", which the "bob" case depends on, and its unlimited validity keeps the clock out of
    // the result.
    RunResult r = RunTool({"ssh-keygen", "-q", "-s", dir_.File("ca"), "-I", "alice-key", "-n",
                           "alice", "-V", "always:forever", dir_.File("id.pub")});
    ASSERT_EQ(r.code, 0) << r.err;
    auto ca = sshkey::ParseAuthorizedKey(Read(dir_.File("ca.pub")));
    ASSERT_TRUE(ca);
    user_ca_ = ca->key;
    // With this line ssh accepts the server only through a host certificate signed by host_ca_; no
    // plain host key is listed, and strict checking refuses an unknown one.
    sshkey::testutil::WriteFile(
        dir_.File("known_hosts"),
        "@cert-authority * " + sshkey::AuthorizedKeyLine(host_ca_.Public()) + "\n");
    // 8 MiB that do not repeat.
    std::string data;
    // Each round appends the 32-byte digest of a counter, so 262144 rounds make exactly 8 MiB. A
    // lost, repeated or swapped block then changes the hash of the whole.
    for (int i = 0; data.size() < 8 * 1024 * 1024; ++i) data += base::Sha256(std::to_string(i));
    sshkey::testutil::WriteFile(dir_.File("in"), data);
    in_sha_ = base::Sha256Hex(data);
  }

  void Keygen(const std::string& name) {
    // The empty passphrase is needed because ssh runs in batch mode and cannot ask for one.
    RunResult r = RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f",
                           dir_.File(name)});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::string Read(const std::string& path) {
    auto text = base::ReadFile(path);
    EXPECT_TRUE(text) << text.error().Text();
    return text ? *text : "";
  }

  // The authenticate callback keeps `this`, so a server made from this config must not outlive the
  // fixture. Servers local to a test body meet that.
  ServerConfig Config() {
    ServerConfig cfg;
    // The address is the certificate's principal, which ssh compares with the host it was told to
    // reach; the second name is the key ID that the keyscan test expects.
    cfg.host_key = host_ca_.HostKey("127.0.0.1", "tarno-gate");
    cfg.authenticate = [this](const AuthRequest& req) -> base::Result<Permissions> {
      const sshkey::Certificate* cert = req.key.Cert();
      // The order of the checks decides the text a test sees: a plain key always ends with "only
      // certificates", before any CA is compared.
      if (cert == nullptr) return base::Fail("only certificates");
      if (!(cert->signature_key == user_ca_)) return base::Fail("unknown CA");
      sshkey::CertCheck check;
      check.now = base::SystemClock().Now();
      // The requested user name must be among the certificate's principals: "alice" passes, "bob"
      // does not.
      check.principal = std::string(req.user);
      if (auto st = sshkey::CheckCertificate(*cert, check); !st) return base::Fail(st.error());
      return Permissions{};
    };
    return cfg;
  }

  // Runs ssh with the test's identity and known hosts; `tail` goes after the options.
  // Without `cert` the identity goes alone: ssh would pick up "id-cert.pub" by itself, so
  // the certificate is moved aside meanwhile.
  RunResult Ssh(const std::string& addr, const std::vector<std::string>& options,
                const std::string& tail, bool cert = true) {
    const std::string port = addr.substr(addr.rfind(':') + 1);
    // Keeps the user's own setup out of the run: no config file, no agent, no global known hosts.
    // The timeout turns a hanging ssh into a non-zero exit code.
    std::string cmd = "exec timeout 120 ssh -F /dev/null -o BatchMode=yes -o IdentityAgent=none"
                      " -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes"
                      " -o GlobalKnownHostsFile=/dev/null -o UserKnownHostsFile=" +
                      dir_.File("known_hosts") + " -i " + dir_.File("id") + " -p " + port;
    if (cert) cmd += " -o CertificateFile=" + dir_.File("id-cert.pub");
    // The shell splits the line, so one option may hold several words, such as "-W vm:22", and
    // `tail` may carry redirections.
    for (const auto& o : options) cmd += " " + o;
    if (!cert) {
      EXPECT_EQ(::rename(dir_.File("id-cert.pub").c_str(), dir_.File("held").c_str()), 0);
    }
    RunResult r = RunTool({"sh", "-c", cmd + " " + tail});
    if (!cert) {
      // Put back before returning, because the next case may need the certificate again.
      EXPECT_EQ(::rename(dir_.File("held").c_str(), dir_.File("id-cert.pub").c_str()), 0);
    }
    return r;
  }

  sshkey::testutil::TempDir dir_;
  testutil::TestCA host_ca_;
  sshkey::PublicKey user_ca_;
  std::string in_sha_;
};

TEST_F(InteropTest, BulkDataThroughDirectTcpipWithEachCipherAndRekeying) {
  struct Case {
    std::string name;
    std::string cipher;
    std::string client_rekey;  // RekeyLimit of the client
    // 1 GiB is far above the 8 MiB sent, so in those rows the server's byte limit is not reached
    // and the client's 64K limit drives the re-keying. The other two rows turn this round.
    uint64_t server_rekey;
  } cases[] = {
      {"chacha20, client re-keys", "chacha20-poly1305@openssh.com", "64K", uint64_t{1} << 30},
      {"aes256-gcm, client re-keys", "aes256-gcm@openssh.com", "64K", uint64_t{1} << 30},
      {"chacha20, server re-keys", "chacha20-poly1305@openssh.com", "default", 64 * 1024},
      {"aes256-gcm, server re-keys", "aes256-gcm@openssh.com", "default", 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortHandler handler;
    ServerConfig cfg = Config();
    cfg.rekey_bytes = c.server_rekey;
    testutil::TestServer srv(cfg, handler);
    const std::string out = dir_.File("out");
    RunResult r = Ssh(srv.Addr(),
                      {"-vvv", "-o Ciphers=" + c.cipher, "-o RekeyLimit=" + c.client_rekey,
                       "-W vm:22"},
                      "alice@127.0.0.1 <" + dir_.File("in") + " >" + out);
    // With -vvv the log is long, so a failure prints only its last 4000 characters: of 10000,
    // those from 6000 on.
    EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    // ssh writes this line only as debug output, so the check depends on -vvv.
    EXPECT_NE(r.err.find("will use strict KEX ordering"), std::string::npos);
    // The server echoes, so equal hashes prove that the data survived both directions across the
    // key changes.
    EXPECT_EQ(base::Sha256Hex(Read(out)), in_sha_);
    auto ended = srv.WaitEnded(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].error, "");
    EXPECT_EQ(ended[0].user, "alice");
    EXPECT_EQ(ended[0].info.cipher_c2s, c.cipher);
    EXPECT_EQ(ended[0].info.cipher_s2c, c.cipher);
    EXPECT_TRUE(ended[0].info.strict_kex);
    // 8 MiB each way at 64 KiB a round on one side: many exchanges.
    EXPECT_GE(ended[0].info.kex_count, 5u);
  }
}

TEST_F(InteropTest, RefusalsReachTheClientAsTexts) {
  PortHandler handler;
  testutil::TestServer srv(Config(), handler);
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string tail;
    bool cert;
    std::string stderr_text;
    // Empty where only the channel was refused: authentication had succeeded, and the connection
    // itself then ended without an error.
    std::string server_error;
  } cases[] = {
      {"port 80", {"-W vm:80"}, "alice@127.0.0.1 </dev/null", true,
       "channel 0: open failed: administratively prohibited: only port 22 is permitted", ""},
      {"a session", {}, "alice@127.0.0.1 true </dev/null", true,
       "channel 0: open failed: unknown channel type: only direct-tcpip is permitted", ""},
      {"plain key", {"-W vm:22"}, "alice@127.0.0.1 </dev/null", false, "Permission denied (publickey)", "only certificates"},
      // ssh offers the certificate, then the key alone: the key's refusal comes last.
      {"principal not in the certificate", {"-W vm:22"}, "bob@127.0.0.1 </dev/null", true,
       "Permission denied (publickey)", "only certificates"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Ssh(srv.Addr(), c.options, c.tail, c.cert);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.stderr_text), std::string::npos) << r.err;
    // The server is shared by the cases and its list of ended connections grows by one with each.
    // Waiting for the n-th makes back() the record of this case: the third case waits for three.
    auto ended = srv.WaitEnded(++n);
    ASSERT_EQ(ended.size(), n);
    EXPECT_EQ(ended.back().error, c.server_error);
  }
}

TEST_F(InteropTest, KeyscanReadsTheHostCertificate) {
  PortHandler handler;
  testutil::TestServer srv(Config(), handler);
  const std::string port = srv.Addr().substr(srv.Addr().rfind(':') + 1);
  // The option -c makes ssh-keyscan ask for certificates. The exit code is that of ssh-keygen, the
  // last command in the pipe, which fails if it gets nothing to print.
  RunResult scan = RunTool({"sh", "-c",
                            "timeout 60 ssh-keyscan -c -p " + port + " 127.0.0.1 2>/dev/null"
                            " | ssh-keygen -L -f -"});
  ASSERT_EQ(scan.code, 0) << scan.err;
  EXPECT_NE(scan.out.find("Type: ssh-ed25519-cert-v01@openssh.com host certificate"),
            std::string::npos)
      << scan.out;
  EXPECT_NE(scan.out.find("Key ID: \"tarno-gate\""), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("Principals: \n                127.0.0.1\n"), std::string::npos)
      << scan.out;
  // This is the fingerprint of the signing CA, not of the host key itself.
  EXPECT_NE(scan.out.find(sshkey::Fingerprint(host_ca_.Public())), std::string::npos)
      << scan.out;
}

}  // namespace
}  // namespace tarno::server::sshserver
