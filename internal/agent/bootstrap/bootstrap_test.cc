/*
 * Runs Bootstrapper against a local HTTP server and a scratch directory. A table of cases drives
 * Ensure: each case sets up which files exist and what the server offers, then the one test body
 * compares the error, the installed contents and modes, the leftovers and the log lines. A
 * separate test calls FetchManifest directly for a refused status and for a body that reaches the
 * size cap exactly.
 */
#include "internal/agent/bootstrap/bootstrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/httpget/testserver_testutil.h"

namespace tarno::agent::bootstrap {
namespace {

namespace fs = std::filesystem;
using httpget::testutil::Reply;
using httpget::testutil::TestServer;
using json = nlohmann::json;

// The two bodies differ in content and length, so a file installed at the other's path fails the
// comparison.
const std::string kCH = "#!hypervisor\n" + std::string(4000, 'h');
const std::string kFW = std::string(3000, 'f');

// Collects log output as one text to search. The logger's callback captures this object's address,
// so a Lines must stay where it was built.
class Lines {
 public:
  Lines() : logger_([this](std::string_view l) { Add(l); }, base::Level::Debug, base::SystemClock()) {}
  base::Logger& Logger() { return logger_; }
  std::string All() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  void Add(std::string_view l) {
    std::lock_guard g(mu_);
    text_ += std::string(l) + "\n";
  }
  std::mutex mu_;
  std::string text_;
  // Declared last so that the mutex and the text its callback uses are built before it and
  // destroyed after it.
  base::Logger logger_;
};

// One row of the table. With all defaults nothing is installed yet, the server works and the
// manifest offers both files; a row names only what differs, plus its outcome.
struct Case {
  std::string name{};
  bool ch_present = false, fw_present = false;
  bool server_down = false;
  bool empty_url = false;
  bool no_ch_for_platform = false;
  bool no_firmware = false;
  bool ch_digest_upper = false;
  bool huge_manifest = false;
  bool nested_dest = false;  // destinations in a directory that does not exist yet
  // Outcome.
  std::string err{};  // prefix of the error; empty: success
  int requests = -1;  // manifest requests; -1: not checked
  bool ch_installed = false, fw_installed = false;
  std::vector<std::string> lines{};  // each must appear in the log
};

class BootstrapTest : public ::testing::TestWithParam<Case> {};

TEST_P(BootstrapTest, Ensure) {
  const Case& c = GetParam();
  // The process id and the case name keep parallel runs apart; remove_all clears what a crashed
  // run with the same id left.
  const fs::path dir = fs::temp_directory_path() /
                       ("tarno-bootstrap-" + std::to_string(::getpid()) + "-" + c.name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path dest_dir = c.nested_dest ? dir / "opt" / "tarno" / "bin" : dir;
  const std::string ch = (dest_dir / "cloud-hypervisor").string();
  const std::string fw = (dest_dir / "CLOUDHV.fd").string();
  if (c.ch_present) {
    // This text differs from what the server offers, so replacing a present file would show up
    // below.
    ASSERT_TRUE(base::WriteFileAtomic(ch, "operator's", 0700));
  }
  if (c.fw_present) {
    ASSERT_TRUE(base::WriteFileAtomic(fw, "operator's", 0600));
  }

  // Optional so that a case can destroy the server while the URL built from its port stays in use.
  std::optional<TestServer> srv;
  srv.emplace();
  srv->Route("/ch", Reply::Body(200, kCH));
  srv->Route("/fw", Reply::Body(200, kFW));
  json m = {{"version", "v1.2.3"}, {"artifacts", json::object()}};
  const std::string ch_sum = c.ch_digest_upper ? [] {
    std::string s = base::Sha256Hex(kCH);
    for (char& x : s) x = static_cast<char>(std::toupper(static_cast<unsigned char>(x)));
    return s;
  }() : base::Sha256Hex(kCH);
  // Filing the artifact under arm64 keeps the manifest valid while the lookup for linux/amd64
  // finds nothing.
  m["artifacts"]["cloud-hypervisor"][c.no_ch_for_platform ? "linux/arm64" : "linux/amd64"] = {
      {"url", srv->URL("/ch")}, {"sha256", ch_sum}};
  if (!c.no_firmware) {
    m["artifacts"]["firmware"]["linux/amd64"] = {{"url", srv->URL("/fw")}, {"sha256", base::Sha256Hex(kFW)}};
  }
  std::string manifest = m.dump();
  // Goes in just before the closing brace, so the whole document is valid JSON. The padding alone
  // is as long as the cap, so the part that is read ends inside it and fails to decode.
  if (c.huge_manifest) manifest.insert(manifest.size() - 1, ",\"pad\":\"" + std::string(manifestMaxBytes, 'p') + "\"");
  srv->Route("/manifest.json", Reply::Body(200, manifest));
  const std::string url = c.empty_url ? "" : srv->URL("/manifest.json");
  if (c.server_down) srv.reset();  // nothing listens on that port any more

  Lines log;
  Bootstrapper b;
  b.Log = &log.Logger();
  b.CHPath = ch;
  b.FirmwarePath = fw;
  b.ManifestURL = url;
  auto st = b.Ensure(base::Context::Background());
  if (c.err.empty()) {
    EXPECT_TRUE(st) << st.error().Text();
  } else {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.err)) << st.error().Text();
  }
  // The count includes file downloads: the 3 of BothMissing are the manifest, the hypervisor and
  // the firmware. With the server destroyed there is nothing to ask.
  if (c.requests >= 0 && srv) {
    EXPECT_EQ(srv->Requests(), c.requests);
  }
  struct stat sb {};
  if (c.ch_installed) {
    EXPECT_EQ(base::ReadFile(ch).value_or(""), kCH);
    ASSERT_EQ(::stat(ch.c_str(), &sb), 0);
    // The mask 07777 also covers the set-id and sticky bits, so a stray one fails the test.
    EXPECT_EQ(sb.st_mode & 07777, 0755u);
  } else if (c.ch_present) {
    EXPECT_EQ(base::ReadFile(ch).value_or(""), "operator's");
  } else {
    // Neither present before nor expected now: a failed install must not leave a file under the
    // final name.
    EXPECT_FALSE(fs::exists(ch));
  }
  if (c.fw_installed) {
    EXPECT_EQ(base::ReadFile(fw).value_or(""), kFW);
    ASSERT_EQ(::stat(fw.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0644u);
  } else if (c.fw_present) {
    EXPECT_EQ(base::ReadFile(fw).value_or(""), "operator's");
  } else {
    EXPECT_FALSE(fs::exists(fw));
  }
  if (c.nested_dest) {
    // Each level that had to be created is checked, not just the last one.
    for (const fs::path& p : {dir / "opt", dir / "opt" / "tarno", dest_dir}) {
      ASSERT_EQ(::stat(p.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, 0755u) << p;
    }
  }
  // Cases that fail before Install may never have created the directory.
  if (fs::exists(dest_dir)) {
    for (const auto& e : fs::directory_iterator(dest_dir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(kTempPrefix)) << e.path();
    }
  }
  const std::string all = log.All();
  for (const auto& want : c.lines) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  }
  fs::remove_all(dir);
}

// In DigestInUpperCase the firmware is already there, so the error can only come from the
// hypervisor. NoFirmwareArtifact expects success with a warning, whereas
// NoHypervisorForThePlatform expects an error, because an agent can start without firmware but not
// without the hypervisor.
INSTANTIATE_TEST_SUITE_P(
    Table, BootstrapTest,
    ::testing::Values(
        Case{.name = "BothPresent", .ch_present = true, .fw_present = true, .requests = 0},
        Case{.name = "BothPresentServerDown", .ch_present = true, .fw_present = true, .server_down = true},
        Case{.name = "BothMissing",
             .requests = 3,
             .ch_installed = true,
             .fw_installed = true,
             .lines = {"INFO bootstrap: installed cloud-hypervisor path=", "version=v1.2.3",
                       "INFO bootstrap: installed firmware path="}},
        Case{.name = "FirmwareMissingServerDown", .ch_present = true, .server_down = true,
             .err = "bootstrap: fetch manifest: GET http://127.0.0.1:"},
        Case{.name = "NoHypervisorForThePlatform", .no_ch_for_platform = true,
             .err = "bootstrap: manifest has no cloud-hypervisor artifact for platform "
                    "linux/amd64; the agent cannot run without it"},
        Case{.name = "NoFirmwareArtifact", .no_firmware = true, .ch_installed = true,
             .lines = {"WARN bootstrap: manifest has no firmware artifact for this platform; VM "
                       "creates will fail until it is installed by hand platform=linux/amd64 path="}},
        Case{.name = "DigestInUpperCase", .fw_present = true, .ch_digest_upper = true,
             .err = "bootstrap: install cloud-hypervisor: sha256 mismatch for http://127.0.0.1:"},
        Case{.name = "MissingDirectory", .nested_dest = true, .ch_installed = true, .fw_installed = true},
        Case{.name = "ManifestOver1MiB", .huge_manifest = true,
             .err = "bootstrap: fetch manifest: decode manifest from http://127.0.0.1:"},
        Case{.name = "NoManifestURL", .empty_url = true,
             .lines = {"INFO bootstrap: runtime file(s) missing and no manifest URL configured — "
                       "operator manages cloud-hypervisor/firmware by hand ch_missing=true "
                       "firmware_missing=true"}}),
    [](const auto& info) { return info.param.name; });

TEST(BootstrapManifest, StatusesAndTheCap) {
  TestServer srv;
  srv.Route("/gone", Reply::Body(404, "no"));
  // Exactly the cap and then a complete value: read as it is.
  std::string fits = R"({"version":"v1","pad":")";
  // The opening text is 23 bytes and the closing quote and brace are 2, so 1048576 - 23 - 2 =
  // 1048551 letters fill the document to the cap.
  fits += std::string(manifestMaxBytes - fits.size() - 2, 'p') + "\"}";
  ASSERT_EQ(fits.size(), manifestMaxBytes);
  // Reading even one byte past the cap would put text after the closing brace and make the JSON
  // invalid, so a successful parse shows the cut is exact.
  srv.Route("/fits", Reply::Body(200, fits + "trailing bytes never read"));
  Bootstrapper b;
  b.ManifestURL = srv.URL("/gone");
  auto m = b.FetchManifest(base::Context::Background());
  ASSERT_FALSE(m);
  // The whole text is compared, so a doubled "GET <url>" prefix would fail here.
  EXPECT_EQ(m.error().Text(), "GET " + srv.URL("/gone") + ": HTTP 404");
  b.ManifestURL = srv.URL("/fits");
  m = b.FetchManifest(base::Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->version, "v1");
}

}  // namespace
}  // namespace tarno::agent::bootstrap
