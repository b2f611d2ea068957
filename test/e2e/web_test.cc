// Black-box tests of the web console as the real tarno-server serves it: the embedded build,
// the index fallback and the content-security policy that admits its bootstrap script.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/wait_testutil.h"
#include "test/e2e/fleet.h"
#include "test/e2e/http.h"
#include "test/e2e/process.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds the whole policy header, of which only the script sources vary. The tests compare it as
// one exact string, so a directive that is added, dropped or moved on the server fails them:
// CSP("'self'") must match "default-src 'self'; script-src 'self'; style-src ..." to the last
// character.
std::string CSP(const std::string& script_sources) {
  return "default-src 'self'; script-src " + script_sources +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
         "connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'; "
         "object-src 'none'";
}

// Each test runs against its own server, with a fresh directory, database and ports, so no state
// carries over between tests.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("tarno-e2e-web-");
    port_ = FreePort();
    std::string config = (dir_ / "server.json").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server reads it.
    std::ofstream(config) << ServerConfig("127.0.0.1:" + std::to_string(port_),
                                          "127.0.0.1:" + std::to_string(FreePort(true)),
                                          (dir_ / "tarno.db").string());
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", config});
    ASSERT_TRUE(server_->WaitForLine("INFO http listening", 20s)) << server_->Stderr();
    // The listener may need a moment after the log line; the first answer decides.
    base::testutil::WaitUntil([&] { return HttpRequest(port_, "GET", "/livez").has_value(); },
                              5s, 50ms);
  }
  // The server goes first, because its config and database lie in the directory removed next.
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // A request that gets no answer is recorded as a failure but returns an empty response, so the
  // caller's remaining checks still run. `headers` holds raw header lines, each with its own
  // "\r\n".
  HttpResponse Get(const std::string& path, const std::string& headers = "",
                   const std::string& method = "GET") {
    auto r = HttpRequest(port_, method, path, "", headers);
    EXPECT_TRUE(r) << path;
    return r.value_or(HttpResponse{});
  }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

#if TARNO_WEB_CONSOLE_BUILT

// The built tree the server embedded, read from the build directory.
fs::path Built() { return fs::path(std::getenv("TARNO_BUILD_DIR")) / "web" / "build"; }

// A file that can't be opened gives an empty string, so callers that need content must check for
// it.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(WebTest, ServesTheConsoleUnderItsPolicy) {
  const std::string index = Slurp(Built() / "index.html");
  ASSERT_FALSE(index.empty());
  // One check on `close` covers both tags: without "<script>", `open` is npos, and a search
  // starting there finds nothing either.
  auto open = index.find("<script>");
  auto close = index.find("</script>", open);
  ASSERT_NE(close, std::string::npos);
  // 8 is the length of "<script>". With `open` at 100 and `close` at 150, the body starts at 108
  // and is 42 bytes long. The policy hash covers exactly these bytes, whitespace included.
  std::string body = index.substr(open + 8, close - open - 8);
  std::string hash =
      "sha256-" + base::Base64Encode(base::Sha256(body), base::Base64Variant::kStandard);

  // Paths that name no file get the index with status 200, even one that looks like a script or a
  // directory.
  for (const char* path : {"/", "/settings", "/hosts/0123456789abcdef0123456789abcdef",
                           "/vms/abc/def", "/_app/immutable/", "/no/such/file.js"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, index) << path;
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.Header("content-security-policy"), CSP("'self' '" + hash + "'")) << path;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << path;
  }

  auto redirect = Get("/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("location"), "/");

  auto robots = Get("/robots.txt");
  EXPECT_EQ(robots.status, 200);
  EXPECT_EQ(robots.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(robots.body, Slurp(Built() / "robots.txt"));

  auto version = Get("/_app/version.json");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "{\"version\":\"" TARNO_VERSION_TEXT "\"}");

  // HEAD must announce the length GET would send, yet carry no body.
  auto head = Get("/", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(index.size()));
  EXPECT_EQ(head.body, "");

  // The other routes are untouched.
  auto live = Get("/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok\n");
}

TEST_F(WebTest, ScriptsAsModulesWithRanges) {
  fs::path entry = Built() / "_app" / "immutable" / "entry";
  int seen = 0;
  for (const auto& f : fs::directory_iterator(entry)) {
    if (f.path().extension() != ".js") continue;
    ++seen;
    std::string path = "/_app/immutable/entry/" + f.path().filename().string();
    std::string want = Slurp(f.path());
    auto whole = Get(path);
    EXPECT_EQ(whole.status, 200) << path;
    EXPECT_EQ(whole.body, want) << path;
    // Under nosniff a module script must come as a script type.
    EXPECT_EQ(whole.Header("content-type"), "text/javascript; charset=utf-8") << path;
    EXPECT_EQ(whole.Header("accept-ranges"), "bytes") << path;

    // Range ends are inclusive, so 0-9 is ten bytes; for a 500-byte file the answer says "bytes
    // 0-9/500".
    auto part = Get(path, "Range: bytes=0-9\r\n");
    EXPECT_EQ(part.status, 206) << path;
    EXPECT_EQ(part.body, want.substr(0, 10)) << path;
    EXPECT_EQ(part.Header("content-range"), "bytes 0-9/" + std::to_string(want.size())) << path;

    auto beyond = Get(path, "Range: bytes=" + std::to_string(want.size()) + "-\r\n");
    EXPECT_EQ(beyond.status, 416) << path;
    EXPECT_EQ(beyond.Header("content-range"), "bytes */" + std::to_string(want.size())) << path;
  }
  // Keeps the loop from passing without having checked any script.
  EXPECT_GE(seen, 2);
}

#else

TEST_F(WebTest, WithoutTheConsoleEveryPageIs503) {
  for (const char* path : {"/", "/settings", "/index.html"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_NE(r.body.find("web console not built"), std::string::npos) << path;
    EXPECT_EQ(r.Header("content-security-policy"), CSP("'self'")) << path;
  }
  EXPECT_EQ(Get("/livez").status, 200);
}

#endif

}  // namespace
}  // namespace tarno::e2e
