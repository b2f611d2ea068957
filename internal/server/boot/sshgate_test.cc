// The SSH gate set-up: advertised names, configuration refusals, key files and the guest
// host-certificate signer.
#include "internal/server/boot/sshgate.h"

#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/sshkey/sshkey_testutil.h"

namespace tarno::server::boot {
namespace {

using namespace std::chrono_literals;

TEST(SSHGate, AdvertisedAddressAndDomain) {
  struct Case {
    std::string listen, domain;
    std::string addr, gate_domain;
  } cases[] = {
      {"127.0.0.1:2222", "", "127.0.0.1:2222", "127.0.0.1"},
      {"gate.example:22", "", "gate.example:22", "gate.example"},
      {"[::1]:2222", "", "[::1]:2222", "::1"},
      {":2222", "", "", "localhost"},
      {"0.0.0.0:2222", "", "", "0.0.0.0"},
      {"[::]:2222", "", "", "::"},
      {":2222", "ssh.example", "ssh.example:2222", "ssh.example"},
      {"0.0.0.0:22", "fd00::1", "[fd00::1]:22", "fd00::1"},
      {"gate.example", "", "", "localhost"},
      {"gate.example", "ssh.example", "ssh.example:22", "ssh.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GateAddr(c.listen, c.domain), c.addr) << c.listen << " " << c.domain;
    EXPECT_EQ(GateDomain(c.listen, c.domain), c.gate_domain) << c.listen << " " << c.domain;
  }
}

// Gives each test its own key directory and a logger whose lines it can read back. The logger's
// sink uses mu_ and lines_, so log_ is declared after them: it is built last and destroyed first.
class Setup : public ::testing::Test {
 protected:
  Setup()
      : log_([this](std::string_view line) {
               std::lock_guard lk(mu_);
               lines_ += std::string(line) + "\n";
             },
             base::Level::Debug, base::SystemClock()) {}

  // Fills in both key paths but creates neither file, so a key file found later was made by
  // SetupSSHGate.
  config::Config Cfg(std::string listen, std::string domain = "") {
    config::Config c;
    c.ssh_listen = std::move(listen);
    c.ssh_gate_domain = std::move(domain);
    c.ssh_ca_key = dir_.File("ca");
    c.ssh_host_key = dir_.File("host");
    return c;
  }
  std::string Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  const std::string kek_ = std::string(32, 'k');
  sshkey::testutil::TempDir dir_;
  std::mutex mu_;
  std::string lines_;
  base::Logger log_;
};

TEST_F(Setup, NoGateWithoutListen) {
  auto g = SetupSSHGate(kek_, Cfg(""), log_);
  ASSERT_TRUE(g) << g.error().Text();
  // A missing gate is a successful result that holds a null pointer, so success and the pointer
  // are checked separately.
  EXPECT_EQ(*g, nullptr);
  EXPECT_FALSE(base::ReadFile(dir_.File("ca"))) << "no key file without a gate";
}

TEST_F(Setup, Refusals) {
  config::Config no_host = Cfg("127.0.0.1:2222");
  // Each configuration drops just one of the two paths, which shows that either one missing is
  // enough for the refusal.
  no_host.ssh_host_key.clear();
  config::Config no_ca = Cfg("127.0.0.1:2222");
  no_ca.ssh_ca_key.clear();
  struct Case {
    std::string name;
    config::Config cfg;
    std::string want;
  } cases[] = {
      {"no host key", no_host, "ssh_ca_key and ssh_host_key are required when ssh_listen is set"},
      {"no ca key", no_ca, "ssh_ca_key and ssh_host_key are required when ssh_listen is set"},
      {"every interface", Cfg(":2222"),
       "ssh_gate_domain is required when ssh_listen binds every interface (got \":2222\"): a "
       "bind says which interfaces to accept on, not what to call the machine, so the gate has "
       "no name to advertise and its host certificate would name localhost, which every remote "
       "client refuses against the name it dialed. Set ssh_gate_domain to the name clients "
       "dial, or bind one concrete address (127.0.0.1 for a plane only its own machine "
       "reaches)"},
  };
  for (const auto& c : cases) {
    auto g = SetupSSHGate(kek_, c.cfg, log_);
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().Text(), c.want) << c.name;
    EXPECT_FALSE(base::ReadFile(dir_.File("ca"))) << c.name << ": no key file made";
  }
  config::Config bad_dir = Cfg("127.0.0.1:2222");
  // This configuration passes the checks on the settings and fails only when the key is created,
  // because the directory "missing" does not exist. The test compares the start of the message and
  // leaves the cause at its end open.
  bad_dir.ssh_ca_key = dir_.File("missing/ca");
  auto g = SetupSSHGate(kek_, bad_dir, log_);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Text().starts_with("ssh ca: ssh user CA: create ssh key \"" +
                                           dir_.File("missing/ca") + "\": "))
      << g.error().Text();
}

TEST_F(Setup, MakesTheKeysAndLogsTheCA) {
  auto g = SetupSSHGate(kek_, Cfg(":2222", "gate.example"), log_);
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_NE(*g, nullptr);
  const std::string line = (*g)->ca.HostCAAuthorizedKey();
  ASSERT_TRUE(line.ends_with("\n"));
  // The log value is the CA line without its line feed, and it appears in quotes while the listen
  // value does not.
  EXPECT_NE(Lines().find("INFO ssh jump gate configured listen=:2222 host_ca=\"" +
                         line.substr(0, line.size() - 1) + "\""),
            std::string::npos)
      << Lines();
  for (const char* name : {"ca", "host"}) {
    struct stat sb{};
    ASSERT_EQ(::stat(dir_.File(name).c_str(), &sb), 0) << name;
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << name;
    EXPECT_TRUE(base::ReadFile(dir_.File(name))->starts_with("v1:")) << name;
  }
  // The second call finds the key files of the first and must load them. A new CA at each start
  // would no longer match the guest certificates signed before it.
  auto again = SetupSSHGate(kek_, Cfg(":2222", "gate.example"), log_);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->ca.HostCAAuthorizedKey(), line) << "the same CA at the next start";
}

TEST(GuestHostCertSigner, OnePrincipalTenYearsFromThisSecond) {
  auto ca = sshkey::GenerateEd25519();
  auto guest = sshkey::GenerateEd25519();
  ASSERT_TRUE(ca && guest);
  // The clock stands 700 ms past a full second, so the expected valid_after of 1767225600 shows
  // that the fraction is dropped.
  base::FakeClock clock(base::TimePoint(std::chrono::seconds(1767225600) + 700ms));
  auto signer = GuestHostCertSigner(*ca, clock);
  auto text = signer->SignHostCert(guest->PlainPublic(), "acme.web1");
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_TRUE(text->ends_with("\n"));
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1);
  auto parsed = sshkey::ParseAuthorizedKey(*text);
  ASSERT_TRUE(parsed);
  const sshkey::Certificate* cert = parsed->key.Cert();
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->type, sshkey::CertType::kHost);
  EXPECT_EQ(cert->principals, std::vector<std::string>{"acme.web1"});
  EXPECT_EQ(cert->key_id, "acme.web1");
  // The guest's key is the one certified and the CA's is the one that signs; checking both would
  // catch a swap of the two.
  EXPECT_EQ(cert->key, guest->PlainPublic());
  EXPECT_EQ(cert->signature_key, ca->PlainPublic());
  EXPECT_EQ(cert->valid_after, 1767225600u);
  // 315360000 seconds are 3650 days of 86400 seconds, so the ten years are counted without leap
  // days.
  EXPECT_EQ(cert->valid_before, 1767225600u + 315360000u);
  EXPECT_TRUE(cert->critical_options.empty());
  EXPECT_TRUE(cert->extensions.empty());
  sshkey::CertCheck check;
  check.now = clock.Now();
  check.principal = "acme.web1";
  EXPECT_TRUE(sshkey::CheckCertificate(*cert, check));
  // Key, principal and clock are the same as in the first call, so the serial must differ by
  // something other than these inputs.
  auto second = signer->SignHostCert(guest->PlainPublic(), "acme.web1");
  ASSERT_TRUE(second);
  EXPECT_NE(sshkey::ParseAuthorizedKey(*second)->key.Cert()->serial, cert->serial);
}

}  // namespace
}  // namespace tarno::server::boot
