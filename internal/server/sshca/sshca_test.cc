#include "internal/server/sshca/sshca.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/server/seal/seal.h"
#include "internal/sshkey/sshkey_testutil.h"

namespace tarno::server::sshca {
namespace {

using sshkey::testutil::RunResult;
using sshkey::testutil::RunTool;
using sshkey::testutil::WriteFile;

const std::string kKEK(32, '\x5a');
const std::string kOtherKEK(32, '\x5b');
constexpr std::string_view kSealedButClosed =
    "is sealed and this server cannot open it (key_encryption_key must be the one it was "
    "sealed with; the key is NOT regenerated): open: sealed value failed authentication — "
    "key_encryption_key is not the key this was sealed with, or the stored value was altered";

std::string Q(const std::string& s) { return "\"" + s + "\""; }

class SSHCATest : public ::testing::Test {
 protected:
  SSHCATest()
      : log_([this](std::string_view line) {
               std::lock_guard lk(mu_);
               lines_.emplace_back(line);
             },
             base::Level::Debug, base::SystemClock()) {}

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void ClearLines() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  std::string Read(const std::string& path) {
    auto t = base::ReadFile(path);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : "";
  }
  std::set<std::string> Names() {
    std::set<std::string> out;
    DIR* d = ::opendir(dir_.path().c_str());
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") {
        out.insert(e->d_name);
      }
    }
    ::closedir(d);
    return out;
  }

  sshkey::testutil::TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger log_;
};

TEST_F(SSHCATest, CreatesBothKeysSealedAndLoadsTheSameOnesAgain) {
  const std::string ca_path = dir_.File("ca"), host_path = dir_.File("host");
  auto ca = CA::New(ca_path, host_path, kKEK, log_);
  ASSERT_TRUE(ca) << ca.error().Text();
  EXPECT_EQ(Names(), (std::set<std::string>{"ca", "host"}));  // no temporaries left
  for (const std::string& path : {ca_path, host_path}) {
    const std::string text = Read(path);
    ASSERT_TRUE(text.starts_with("v1:")) << path;
    EXPECT_TRUE(base::Base64Decode(text.substr(3), base::Base64Variant::kStandard)) << path;
    EXPECT_NE(text.back(), '\n');
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    auto pem = seal::Open(kKEK, text);
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    auto key = sshkey::ParsePrivateKey(*pem);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->PlainPublic().Algo(), sshkey::KeyAlgo::kEd25519);
    const sshkey::Signer& mine = path == ca_path ? ca->HostCA() : ca->HostKey();
    EXPECT_TRUE(key->PlainPublic() == mine.PlainPublic()) << path;
  }
  EXPECT_FALSE(ca->HostCA().PlainPublic() == ca->HostKey().PlainPublic());
  EXPECT_TRUE(Lines().empty());

  auto again = CA::New(ca_path, host_path, kKEK, log_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->HostCAAuthorizedKey(), ca->HostCAAuthorizedKey());
  EXPECT_TRUE(again->HostKey().PlainPublic() == ca->HostKey().PlainPublic());
  // The line served to clients and the canonical line differ only by the line break.
  EXPECT_EQ(ca->HostCAAuthorizedKey(),
            sshkey::AuthorizedKeyLine(ca->HostCA().PlainPublic()) + "\n");
  EXPECT_TRUE(ca->HostCAAuthorizedKey().starts_with("ssh-ed25519 AAAA"));
}

TEST_F(SSHCATest, TheCAFileComesFirst) {
  const std::string missing = dir_.File("nope/ca"), host_path = dir_.File("host");
  auto ca = CA::New(missing, host_path, kKEK, log_);
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().Text(),
            "ssh user CA: create ssh key " + Q(missing) + ": No such file or directory");
  EXPECT_FALSE(base::ReadFile(host_path));  // not touched

  auto host = CA::New(dir_.File("ca"), dir_.File("nope/host"), kKEK, log_);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Text(), "ssh host key: create ssh key " + Q(dir_.File("nope/host")) +
                                     ": No such file or directory");
}

TEST_F(SSHCATest, PlaintextKeysAreSealedOnce) {
  auto ed = sshkey::GenerateEd25519();
  ASSERT_TRUE(ed);
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"openssh", *sshkey::MarshalPrivateKey(*ed, "")},
      {"pkcs8", sshkey::testutil::GeneratePem(sshkey::KeyAlgo::kEcdsaP256)},
      {"pkcs1", sshkey::testutil::GeneratePem(sshkey::KeyAlgo::kRsa, true)},
  };
  for (const auto& c : cases) {
    ClearLines();
    const std::string path = dir_.File(c.name);
    WriteFile(path, c.text);
    auto first = LoadOrCreate(path, kKEK, log_);
    ASSERT_TRUE(first) << c.name << ": " << first.error().Text();
    auto plain = sshkey::ParsePrivateKey(c.text);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(first->PlainPublic() == plain->PlainPublic()) << c.name;
    const std::string sealed = Read(path);
    ASSERT_TRUE(seal::IsSealed(sealed)) << c.name;
    EXPECT_EQ(*seal::Open(kKEK, sealed), c.text) << c.name;
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("INFO ssh key sealed at rest path=" + path), std::string::npos)
        << lines[0];
    for (const std::string& n : Names()) EXPECT_EQ(n.find(".sealing-"), std::string::npos) << n;

    ClearLines();
    auto second = LoadOrCreate(path, kKEK, log_);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->PlainPublic() == plain->PlainPublic());
    EXPECT_TRUE(Lines().empty());
    EXPECT_EQ(Read(path), sealed);
  }
}

TEST_F(SSHCATest, ASealedFileThatDoesNotOpenIsKept) {
  const std::string ca_path = dir_.File("ca"), host_path = dir_.File("host");
  ASSERT_TRUE(CA::New(ca_path, host_path, kKEK, log_));
  const std::string before = Read(ca_path);
  auto ca = CA::New(ca_path, host_path, kOtherKEK, log_);
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().Text(), "ssh user CA: ssh key " + Q(ca_path) + " " +
                                   std::string(kSealedButClosed));
  EXPECT_EQ(Read(ca_path), before);
}

TEST_F(SSHCATest, ContentThatIsNotAKeyIsRefusedAndKept) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"garbage", "this is not a key\n"},
      {"broken armour",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"},
      {"encrypted", sshkey::testutil::GeneratePem(sshkey::KeyAlgo::kEd25519, false, 0, "pw")},
      {"sealed garbage", *seal::Seal(kKEK, "not a key")},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.File(c.name);
    WriteFile(path, c.text);
    auto got = LoadOrCreate(path, kKEK, log_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), "parse ssh key " + Q(path) + ": unusable key material")
        << c.name;
    EXPECT_EQ(Read(path), c.text) << c.name;
  }
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SSHCATest, OtherFailuresNameThePath) {
  // A directory where the file should be: reading fails for another reason than absence.
  auto dir = LoadOrCreate(dir_.path(), kKEK, log_);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Text().starts_with("read ssh key " + Q(dir_.path()) + ": "))
      << dir.error().Text();

  // A key-encryption key of the wrong length: nothing is created, nothing is rewritten.
  const std::string short_kek(16, 'k');
  const std::string missing = dir_.File("new");
  auto created = LoadOrCreate(missing, short_kek, log_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(),
            "seal ssh key " + Q(missing) + ": key encryption key must be 32 bytes, got 16");
  const std::string plain_path = dir_.File("plain");
  const std::string plain = *sshkey::MarshalPrivateKey(*sshkey::GenerateEd25519(), "");
  WriteFile(plain_path, plain);
  auto resealed = LoadOrCreate(plain_path, short_kek, log_);
  ASSERT_FALSE(resealed);
  EXPECT_EQ(resealed.error().Text(),
            "seal ssh key " + Q(plain_path) + ": key encryption key must be 32 bytes, got 16");
  EXPECT_EQ(Read(plain_path), plain);
  EXPECT_EQ(Names(), (std::set<std::string>{"plain"}));
}

TEST_F(SSHCATest, KeyFilesAreCreatedWholeAndNeverReplaced) {
  const std::string path = dir_.File("key");
  WriteFile(path, "already here");
  auto st = detail::CreateKeyFile(path, "new content");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "create ssh key " + Q(path) + ": File exists");
  EXPECT_EQ(Read(path), "already here");
  EXPECT_EQ(Names(), (std::set<std::string>{"key"}));

  // What a crash before the link leaves behind does not stand in the way of the next start.
  WriteFile(dir_.File("ca.creating-0011223344556677"), "v1:half");
  auto ca = LoadOrCreate(dir_.File("ca"), kKEK, log_);
  ASSERT_TRUE(ca) << ca.error().Text();
  EXPECT_TRUE(seal::IsSealed(Read(dir_.File("ca"))));
}

TEST_F(SSHCATest, HostCertificates) {
  auto ca = CA::New(dir_.File("ca"), dir_.File("host"), kKEK, log_);
  ASSERT_TRUE(ca);
  auto host = sshkey::GenerateEd25519();
  ASSERT_TRUE(host);
  const auto now = base::Clock::TimePoint(std::chrono::milliseconds(1767225600700));
  auto a = SignHostCert(ca->HostCA(), host->PlainPublic(), {"acme.web1"}, "acme.web1", now,
                        HostCertTTL);
  auto b = SignHostCert(ca->HostCA(), host->PlainPublic(), {"acme.web1"}, "acme.web1", now,
                        HostCertTTL);
  ASSERT_TRUE(a && b);
  const sshkey::Certificate& c = *a->Cert();
  EXPECT_NE(c.serial, b->Cert()->serial);  // same key, same second
  EXPECT_EQ(c.type, sshkey::CertType::kHost);
  EXPECT_EQ(c.key_id, "acme.web1");
  EXPECT_EQ(c.principals, std::vector<std::string>{"acme.web1"});
  EXPECT_EQ(c.valid_after, 1767225600u);  // the signing second itself
  EXPECT_EQ(c.valid_before, 1767225600u + 315360000u);
  EXPECT_TRUE(c.critical_options.empty());
  EXPECT_TRUE(c.extensions.empty());
  EXPECT_TRUE(c.key == host->PlainPublic());
  EXPECT_TRUE(c.signature_key == ca->HostCA().PlainPublic());
  EXPECT_TRUE(sshkey::CheckCertificate(c, {now, "acme.web1", {}, nullptr}));

  auto failing = detail::SignHostCertWith(
      ca->HostCA(), host->PlainPublic(), {"p"}, "p", now, HostCertTTL,
      [](std::span<unsigned char>) { return base::Status(base::Fail("entropy gone")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "entropy gone");
  auto counting = detail::SignHostCertWith(
      ca->HostCA(), host->PlainPublic(), {"p"}, "p", now, HostCertTTL,
      [](std::span<unsigned char> out) {
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(0xf1 + i);
        return base::Status();
      });
  ASSERT_TRUE(counting);
  EXPECT_EQ(counting->Cert()->serial, 0xf1f2f3f4f5f6f7f8u);  // big-endian, above 2^63
}

TEST_F(SSHCATest, SignsFromManyThreadsAtOnce) {
  auto ca = CA::New(dir_.File("ca"), dir_.File("host"), kKEK, log_);
  ASSERT_TRUE(ca);
  auto host = sshkey::GenerateEd25519();
  ASSERT_TRUE(host);
  const auto now = base::Clock::TimePoint(std::chrono::seconds(1767225600));
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          const std::string p = "t" + std::to_string(t) + ".vm" + std::to_string(i);
          auto cert = SignHostCert(ca->HostCA(), host->PlainPublic(), {p}, p, now, HostCertTTL);
          if (cert && sshkey::CheckCertificate(*cert->Cert(), {now, p, {}, nullptr})) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 200);
}

// OpenSSH's own tools read what this package writes and write what it reads.
class SSHCAInteropTest : public SSHCATest {
 protected:
  void SetUp() override {
    if (!sshkey::testutil::HaveTool("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
  }
};

TEST_F(SSHCAInteropTest, SSHKeygenListsOurHostCertificates) {
  // An operator-placed RSA CA key signs with rsa-sha2-512; a generated one with Ed25519.
  const std::string rsa_ca = dir_.File("rsa-ca");
  ASSERT_EQ(RunTool({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", rsa_ca}).code,
            0);
  struct Case {
    std::string ca_file;
    std::string host_type;
    std::string using_alg;
  } cases[] = {
      {"ed-ca", "ecdsa-sha2-nistp256", "ssh-ed25519"},
      {"rsa-ca", "ssh-ed25519", "rsa-sha2-512"},
  };
  for (const auto& c : cases) {
    auto ca = CA::New(dir_.File(c.ca_file), dir_.File(c.ca_file + "-gate"), kKEK, log_);
    ASSERT_TRUE(ca) << ca.error().Text();
    const std::string host = dir_.File(c.ca_file + "-host");
    const std::string type = c.host_type == "ssh-ed25519" ? "ed25519" : "ecdsa";
    ASSERT_EQ(RunTool({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", host}).code, 0);
    auto host_pub = sshkey::ParseAuthorizedKey(Read(host + ".pub"));
    ASSERT_TRUE(host_pub);
    const auto now = base::Clock::TimePoint(std::chrono::seconds(1767225600));
    auto cert = SignHostCert(ca->HostCA(), host_pub->key, {"acme.web1"}, "acme.web1", now,
                             HostCertTTL);
    ASSERT_TRUE(cert) << cert.error().Text();
    const std::string cert_path = host + "-cert.pub";
    WriteFile(cert_path, sshkey::AuthorizedKeyLine(*cert) + "\n");
    RunResult listed = RunTool({"ssh-keygen", "-L", "-f", cert_path});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const std::string key_name = c.host_type == "ssh-ed25519" ? "ED25519" : "ECDSA";
    const std::string ca_name = c.using_alg == "ssh-ed25519" ? "ED25519" : "RSA";
    const std::string want =
        cert_path + ":\n"
        "        Type: " + c.host_type + "-cert-v01@openssh.com host certificate\n"
        "        Public key: " + key_name + "-CERT " + sshkey::Fingerprint(host_pub->key) + "\n"
        "        Signing CA: " + ca_name + " " + sshkey::Fingerprint(ca->HostCA().PlainPublic()) +
        " (using " + c.using_alg + ")\n"
        "        Key ID: \"acme.web1\"\n"
        "        Serial: " + std::to_string(cert->Cert()->serial) + "\n"
        "        Valid: from 2026-01-01T00:00:00 to 2035-12-30T00:00:00\n"
        "        Principals: \n"
        "                acme.web1\n"
        "        Critical Options: (none)\n"
        "        Extensions: (none)\n";
    EXPECT_EQ(listed.out, want) << c.ca_file;
  }
}

TEST_F(SSHCAInteropTest, KeysFromSSHKeygenAreAcceptedOrRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool usable;
  } cases[] = {
      {"ed25519", {"-t", "ed25519", "-N", ""}, true},
      {"rsa-pem", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", ""}, true},
      {"ecdsa-pkcs8", {"-t", "ecdsa", "-m", "PKCS8", "-N", ""}, true},
      {"encrypted", {"-t", "ed25519", "-N", "a passphrase"}, false},
      {"encrypted-pem", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "a passphrase"}, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.File(c.name);
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-f", path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(RunTool(argv).code, 0) << c.name;
    const std::string before = Read(path);
    auto key = LoadOrCreate(path, kKEK, log_);
    if (!c.usable) {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().Text(), "parse ssh key " + Q(path) + ": unusable key material");
      EXPECT_EQ(Read(path), before);
      continue;
    }
    ASSERT_TRUE(key) << c.name << ": " << key.error().Text();
    EXPECT_TRUE(seal::IsSealed(Read(path)));
    // The public key ssh-keygen wrote beside it is the one the sealed file now holds.
    auto pub = sshkey::ParseAuthorizedKey(Read(path + ".pub"));
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->key == key->PlainPublic()) << c.name;
  }
}

}  // namespace
}  // namespace tarno::server::sshca
