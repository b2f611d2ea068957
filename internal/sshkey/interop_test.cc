// Interoperability with OpenSSH's own tools: keys ssh-keygen writes load here and print the
// same lines and fingerprints; certificates ssh-keygen signs read here field for field and
// verify; certificates signed here load in ssh-keygen (which checks their signatures) and
// list the same fields.
#include <gtest/gtest.h>

#include <ctime>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/sshkey/sshkey.h"
#include "internal/sshkey/sshkey_testutil.h"

namespace tarno::sshkey {
namespace {

using testutil::RunTool;
using testutil::RunResult;

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::HaveTool("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
  }

  // Makes a key pair with ssh-keygen at dir/name; returns the private key's path.
  std::string Keygen(const std::string& name, std::vector<std::string> args,
                     const std::string& passphrase = "") {
    const std::string path = dir_.File(name);
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", passphrase, "-C", "tester@" + name,
                                     "-f", path};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunTool(argv);
    EXPECT_EQ(r.code, 0) << r.err;
    return path;
  }

  std::string Read(const std::string& path) {
    auto text = base::ReadFile(path);
    EXPECT_TRUE(text) << text.error().Text();
    return text ? *text : "";
  }

  testutil::TempDir dir_;
};

// The first `n` blank-separated fields of the first line of `text`.
std::string Fields(const std::string& text, int n) {
  std::string out;
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    while (at < text.size() && text[at] == ' ') ++at;
    size_t end = text.find_first_of(" \n", at);
    if (end == std::string::npos) end = text.size();
    if (i > 0) out += ' ';
    out += text.substr(at, end - at);
    at = end;
  }
  return out;
}

std::string KeygenName(KeyAlgo algo) {
  switch (algo) {
    case KeyAlgo::kEd25519: return "ED25519";
    case KeyAlgo::kRsa: return "RSA";
    default: return "ECDSA";
  }
}

std::string KeygenTime(uint64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// What `ssh-keygen -L` lists for a certificate, from our reading of it.
std::string ListLikeKeygen(const PublicKey& key) {
  const Certificate& c = *key.Cert();
  const std::string pad = "        ", item = "                ";
  std::string out;
  out += pad + "Type: " + std::string(key.Type()) +
         (c.type == CertType::kUser ? " user certificate\n" : " host certificate\n");
  out += pad + "Public key: " + KeygenName(key.Algo()) + "-CERT " + Fingerprint(key) + "\n";
  out += pad + "Signing CA: " + KeygenName(c.signature_key.Algo()) + " " +
         Fingerprint(c.signature_key) + " (using " + c.SignatureAlgorithm() + ")\n";
  out += pad + "Key ID: \"" + c.key_id + "\"\n";
  out += pad + "Serial: " + std::to_string(c.serial) + "\n";
  std::string valid;
  if (c.valid_after == 0 && c.valid_before == kCertForever) {
    valid = "forever";
  } else if (c.valid_after == 0) {
    valid = "before " + KeygenTime(c.valid_before);
  } else if (c.valid_before == kCertForever) {
    valid = "after " + KeygenTime(c.valid_after);
  } else {
    valid = "from " + KeygenTime(c.valid_after) + " to " + KeygenTime(c.valid_before);
  }
  out += pad + "Valid: " + valid + "\n";
  out += pad + "Principals: ";
  out += c.principals.empty() ? "(none)\n" : "\n";
  for (const std::string& p : c.principals) out += item + p + "\n";
  auto options = [&](const char* title, const std::vector<CertOption>& list) {
    out += pad + title + ": " + (list.empty() ? "(none)\n" : "\n");
    for (const CertOption& o : list) {
      out += item + o.name;
      if (!o.data.empty()) out += " " + *CertOptionValue(o);
      out += "\n";
    }
  };
  options("Critical Options", c.critical_options);
  options("Extensions", c.extensions);
  return out;
}

// ssh-keygen -L's listing without its first line (the file name).
std::string KeygenList(const std::string& path) {
  RunResult r = RunTool({"ssh-keygen", "-L", "-f", path});
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out.substr(r.out.find('\n') + 1);
}

TEST_F(InteropTest, KeysFromSSHKeygenLoadAndAgree) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    KeyAlgo algo;
    std::string_view armour;
  } cases[] = {
      {"ed25519", {"-t", "ed25519"}, KeyAlgo::kEd25519, "OPENSSH PRIVATE KEY"},
      {"ecdsa256", {"-t", "ecdsa", "-b", "256"}, KeyAlgo::kEcdsaP256, "OPENSSH PRIVATE KEY"},
      {"ecdsa384", {"-t", "ecdsa", "-b", "384"}, KeyAlgo::kEcdsaP384, "OPENSSH PRIVATE KEY"},
      {"ecdsa521", {"-t", "ecdsa", "-b", "521"}, KeyAlgo::kEcdsaP521, "OPENSSH PRIVATE KEY"},
      {"rsa", {"-t", "rsa", "-b", "2048"}, KeyAlgo::kRsa, "OPENSSH PRIVATE KEY"},
      {"rsa-pem", {"-t", "rsa", "-b", "3072", "-m", "PEM"}, KeyAlgo::kRsa, "RSA PRIVATE KEY"},
      {"rsa-pkcs8", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, KeyAlgo::kRsa, "PRIVATE KEY"},
      {"ecdsa-pem", {"-t", "ecdsa", "-b", "256", "-m", "PEM"}, KeyAlgo::kEcdsaP256,
       "EC PRIVATE KEY"},
      {"ecdsa-pkcs8", {"-t", "ecdsa", "-b", "521", "-m", "PKCS8"}, KeyAlgo::kEcdsaP521,
       "PRIVATE KEY"},
      {"ed25519-pkcs8", {"-t", "ed25519", "-m", "PKCS8"}, KeyAlgo::kEd25519,
       "OPENSSH PRIVATE KEY"},  // ssh-keygen keeps its own form for Ed25519
  };
  for (const auto& c : cases) {
    const std::string path = Keygen(c.name, c.args);
    const std::string text = Read(path);
    ASSERT_TRUE(text.starts_with("-----BEGIN " + std::string(c.armour) + "-----")) << c.name;
    auto key = ParsePrivateKey(text);
    ASSERT_TRUE(key) << c.name << ": " << key.error().Text();
    EXPECT_EQ(key->PlainPublic().Algo(), c.algo) << c.name;
    const std::string line = AuthorizedKeyLine(key->PlainPublic());
    EXPECT_EQ(line, Fields(Read(path + ".pub"), 2)) << c.name;
    EXPECT_EQ(line, Fields(RunTool({"ssh-keygen", "-y", "-f", path}).out, 2)) << c.name;
    RunResult fp = RunTool({"ssh-keygen", "-lf", path + ".pub"});
    EXPECT_EQ(Fingerprint(key->PlainPublic()), Fields(fp.out, 2).substr(fp.out.find(' ') + 1))
        << c.name;
    auto pub = ParseAuthorizedKey(Read(path + ".pub"));
    ASSERT_TRUE(pub) << c.name;
    EXPECT_EQ(pub->comment, "tester@" + c.name);
    auto sig = key->Sign("interop");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(pub->key.Verify("interop", *sig)) << c.name;
  }
}

TEST_F(InteropTest, OpensslEd25519KeyLoads) {
  if (!testutil::HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
  const std::string path = dir_.File("ed.pem");
  ASSERT_EQ(RunTool({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path}).code, 0);
  auto key = ParsePrivateKey(Read(path));
  ASSERT_TRUE(key) << key.error().Text();
  // The raw public key closes OpenSSL's own SubjectPublicKeyInfo encoding of it.
  const std::string der = dir_.File("ed.der");
  ASSERT_EQ(RunTool({"openssl", "pkey", "-in", path, "-pubout", "-outform", "DER", "-out", der}).code, 0);
  const std::string spki = Read(der);
  ASSERT_GE(spki.size(), 32u);
  EXPECT_EQ(key->PlainPublic().Blob().substr(19), spki.substr(spki.size() - 32));
}

TEST_F(InteropTest, EncryptedKeysAreRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"openssh", {"-t", "ed25519"}},
      {"pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}},
      {"pkcs8", {"-t", "ecdsa", "-m", "PKCS8"}},
  };
  for (const auto& c : cases) {
    const std::string path = Keygen(c.name, c.args, "secret passphrase");
    auto key = ParsePrivateKey(Read(path));
    ASSERT_FALSE(key) << c.name;
    EXPECT_TRUE(base::Is(key.error(), ErrEncryptedKey)) << c.name << ": " << key.error().Text();
  }
}

TEST_F(InteropTest, CertificatesFromSSHKeygenReadAndVerify) {
  struct Case {
    std::string name;
    std::vector<std::string> ca;
    std::vector<std::string> subject;
    std::vector<std::string> sign;
    bool verifies = true;
  } cases[] = {
      {"ed25519 user", {"-t", "ed25519"}, {"-t", "ed25519"},
       {"-I", "alice", "-n", "ubuntu", "-V", "20240101:20300101"}},
      {"ecdsa256 host", {"-t", "ecdsa", "-b", "256"}, {"-t", "rsa", "-b", "2048"},
       {"-h", "-I", "web1", "-n", "web1.example,web1", "-V", "20240101123456:20350101"}},
      {"ecdsa384 options", {"-t", "ecdsa", "-b", "384"}, {"-t", "ecdsa", "-b", "256"},
       {"-I", "ops", "-n", "ops", "-O", "source-address=10.0.0.0/8,2001:db8::/32", "-O",
        "force-command=/bin/echo hi", "-z", "42"}},
      {"ecdsa521 forever", {"-t", "ecdsa", "-b", "521"}, {"-t", "ed25519"},
       {"-I", "long", "-n", "a,b,c", "-V", "always:forever", "-z", "18446744073709551615"}},
      {"rsa default", {"-t", "rsa", "-b", "2048"}, {"-t", "ecdsa", "-b", "521"},
       {"-I", "r", "-n", "ubuntu", "-O", "clear", "-O", "permit-pty"}},
      {"rsa-sha2-256", {"-t", "rsa", "-b", "2048"}, {"-t", "ed25519"},
       {"-t", "rsa-sha2-256", "-I", "r256", "-n", "ubuntu", "-V", "always:20300101"}},
      {"ssh-rsa refused", {"-t", "rsa", "-b", "2048"}, {"-t", "ed25519"},
       {"-t", "ssh-rsa", "-I", "sha1", "-n", "ubuntu"}, false},
      {"host no principals", {"-t", "ed25519"}, {"-t", "ecdsa", "-b", "384"},
       {"-h", "-I", "", "-V", "20240101:forever"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tag = "k" + std::to_string(n++);
    const std::string ca = Keygen(tag + "ca", c.ca);
    const std::string subject = Keygen(tag + "subject", c.subject);
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-s", ca};
    argv.insert(argv.end(), c.sign.begin(), c.sign.end());
    argv.push_back(subject + ".pub");
    RunResult signed_ = RunTool(argv);
    ASSERT_EQ(signed_.code, 0) << c.name << ": " << signed_.err;
    const std::string cert_path = subject + "-cert.pub";

    auto read = ParseAuthorizedKey(Read(cert_path));
    ASSERT_TRUE(read) << c.name << ": " << read.error().Text();
    const Certificate* cert = read->key.Cert();
    ASSERT_NE(cert, nullptr) << c.name;
    EXPECT_EQ(ListLikeKeygen(read->key), KeygenList(cert_path)) << c.name;
    auto subject_pub = ParseAuthorizedKey(Read(subject + ".pub"));
    auto ca_pub = ParseAuthorizedKey(Read(ca + ".pub"));
    ASSERT_TRUE(subject_pub && ca_pub);
    EXPECT_TRUE(cert->key == subject_pub->key) << c.name;
    EXPECT_TRUE(cert->signature_key == ca_pub->key) << c.name;

    CertCheck check;
    check.now = base::Clock::TimePoint(std::chrono::seconds(
        cert->valid_after == 0 ? 1800000000 : static_cast<int64_t>(cert->valid_after)));
    if (!cert->principals.empty()) check.principal = cert->principals.back();
    for (const CertOption& o : cert->critical_options) {
      check.supported_critical_options.push_back(o.name);
    }
    auto st = CheckCertificate(*cert, check);
    if (c.verifies) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), "ssh: certificate signature does not verify");
      EXPECT_EQ(cert->SignatureAlgorithm(), "ssh-rsa");
      auto direct = cert->signature_key.Verify(cert->signed_bytes, cert->signature);
      ASSERT_FALSE(direct);
      EXPECT_EQ(direct.error().Text(), "signature algorithm \"ssh-rsa\" (SHA-1) is not accepted");
    }
  }
}

TEST_F(InteropTest, CertificatesSignedHereLoadInSSHKeygen) {
  struct Case {
    std::string name;
    std::vector<std::string> ca;
    CertType type;
  } cases[] = {
      {"ed25519", {"-t", "ed25519"}, CertType::kHost},
      {"ecdsa256", {"-t", "ecdsa", "-b", "256"}, CertType::kUser},
      {"ecdsa384", {"-t", "ecdsa", "-b", "384"}, CertType::kHost},
      {"ecdsa521", {"-t", "ecdsa", "-b", "521"}, CertType::kUser},
      {"rsa", {"-t", "rsa", "-b", "2048"}, CertType::kHost},
  };
  auto subject = GenerateEd25519();
  ASSERT_TRUE(subject);
  for (const auto& c : cases) {
    auto ca = ParsePrivateKey(Read(Keygen("ca-" + c.name, c.ca)));
    ASSERT_TRUE(ca) << c.name;
    Certificate tmpl;
    tmpl.key = subject->PlainPublic();
    tmpl.type = c.type;
    tmpl.serial = 0x8000000000000001;
    tmpl.key_id = "acme.web1";
    tmpl.principals = {"acme.web1", "web1"};
    tmpl.valid_after = 1767225600;
    tmpl.valid_before = 1767225600 + 315360000;
    tmpl.critical_options = {StringOption("force-command", "/usr/bin/true"),
                             StringOption("source-address", "192.0.2.0/24")};
    tmpl.extensions = {{"permit-pty", ""}};
    auto cert = SignCertificate(tmpl, *ca, SystemRandom);
    ASSERT_TRUE(cert) << c.name << ": " << cert.error().Text();
    const std::string path = dir_.File("signed-" + c.name + "-cert.pub");
    testutil::WriteFile(path, AuthorizedKeyLine(*cert) + "\n");
    EXPECT_EQ(KeygenList(path), ListLikeKeygen(*cert)) << c.name;
  }
  // ssh-keygen checks the signature when it loads a certificate: a spoiled one fails.
  auto ca = GenerateEd25519();
  Certificate tmpl;
  tmpl.key = subject->PlainPublic();
  tmpl.valid_before = kCertForever;
  auto cert = SignCertificate(tmpl, *ca, SystemRandom);
  ASSERT_TRUE(cert);
  std::string blob = cert->Blob();
  blob[blob.size() - 3] ^= 1;
  const std::string path = dir_.File("spoiled-cert.pub");
  testutil::WriteFile(path, std::string(cert->Type()) + " " +
                                base::Base64Encode(blob, base::Base64Variant::kStandard) + "\n");
  EXPECT_NE(RunTool({"ssh-keygen", "-L", "-f", path}).code, 0);
}

}  // namespace
}  // namespace tarno::sshkey
