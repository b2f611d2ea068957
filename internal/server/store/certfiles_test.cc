// The server certificate files beside the database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/server/store/store_testutil.h"
#include "internal/transport/cert.h"

namespace tarno::server::store {
namespace {

using testutil::StoreFixture;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

struct CertFilesTest : StoreFixture {
  std::string Crt() const { return dir.File("server.crt"); }
  std::string Key() const { return dir.File("server.key"); }

  // Only the database's own files and the pair: no temporaries left behind.
  void ExpectNoStrayFiles() {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      EXPECT_TRUE(name.starts_with("tarno.db") || name == "server.crt" || name == "server.key")
          << name;
    }
  }
};

TEST_F(CertFilesTest, CreatedOnFirstUseThenKept) {
  auto first = store->ServerCert();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->PEM.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(first->Fingerprint, *transport::CertFingerprint(first->PEM));
  EXPECT_EQ(Slurp(Crt()), first->PEM);
  EXPECT_EQ(Mode(Crt()), 0600u);
  EXPECT_EQ(Mode(Key()), 0600u);
  auto key = store->ServerKeyPEM();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, Slurp(Key()));
  EXPECT_TRUE(key->starts_with("-----BEGIN EC PRIVATE KEY-----"));
  ExpectNoStrayFiles();

  auto second = store->ServerCert();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->PEM, first->PEM);
  EXPECT_EQ(second->Fingerprint, first->Fingerprint);
  EXPECT_EQ(*store->ServerKeyPEM(), *key);
}

TEST_F(CertFilesTest, EitherFileMissingMakesANewPair) {
  auto first = store->ServerCert();
  ASSERT_TRUE(first);
  const std::string old_key = Slurp(Key());

  for (const std::string& missing : {Key(), Crt()}) {
    SCOPED_TRACE(missing);
    std::string before_crt = Slurp(Crt()), before_key = Slurp(Key());
    std::filesystem::remove(missing);
    auto again = store->ServerCert();
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_NE(again->PEM, before_crt);
    EXPECT_NE(Slurp(Key()), before_key);
    EXPECT_EQ(Slurp(Crt()), again->PEM);
    EXPECT_EQ(Mode(Crt()), 0600u);
    EXPECT_EQ(Mode(Key()), 0600u);
    ExpectNoStrayFiles();
  }
}

TEST_F(CertFilesTest, ReplacedFilesTakeMode0600) {
  // A readable certificate left world-readable by an operator, with the key gone.
  Spit(Crt(), "old");
  ::chmod(Crt().c_str(), 0644);
  auto made = store->ServerCert();
  ASSERT_TRUE(made);
  EXPECT_EQ(Mode(Crt()), 0600u);
  EXPECT_EQ(Mode(Key()), 0600u);
}

TEST_F(CertFilesTest, ReadableFilesAreTrustedAsTheyAre) {
  // The store does not check the pair: a certificate without a PEM block fails the pin.
  Spit(Crt(), "not pem");
  Spit(Key(), "not pem either");
  auto bad = store->ServerCert();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "no PEM block in cert");
  EXPECT_EQ(Slurp(Key()), "not pem either");
}

TEST_F(CertFilesTest, KeyReadFailureIsUnwrapped) {
  auto key = store->ServerKeyPEM();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "open " + Key() + ": No such file or directory");
}

TEST_F(CertFilesTest, FailedReplacementLeavesNoTemporaries) {
  // "server.key" is a directory: it cannot be read, and cannot be replaced either.
  std::filesystem::create_directory(Key());
  Spit(Key() + "/keep", "x");
  auto made = store->ServerCert();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "remove " + Key() + ": Is a directory");
  EXPECT_FALSE(std::filesystem::exists(Crt()));
  EXPECT_TRUE(std::filesystem::is_directory(Key()));
  ExpectNoStrayFiles();
}

}  // namespace
}  // namespace tarno::server::store
