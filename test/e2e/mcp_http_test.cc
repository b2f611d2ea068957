// Black-box test of the MCP endpoint as tarno-server mounts it: raw HTTP on "/mcp" and
// "/mcp/" of the real program, with a personal access token made in its database before it
// starts. What the MCP client library sees is tested with the official client elsewhere;
// this covers the refusals that come before any MCP processing.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "test/e2e/fleet.h"
#include "test/e2e/http.h"
#include "test/e2e/process.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class McpHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("tarno-e2e-mcphttp-");
    const std::string db = (dir_ / "tarno.db").string();
    {
      auto st = server::store::Store::Open(db, kPool);
      ASSERT_TRUE(st) << st.error().Text();
      auto enrolled = EnrollHost(**st);
      ASSERT_TRUE(enrolled) << enrolled.error().Text();
      auto tok = (*st)->CreateAPIToken(enrolled->tenant, "e2e", std::chrono::nanoseconds(0));
      ASSERT_TRUE(tok) << tok.error().Text();
      token_ = tok->Secret;
    }
    port_ = FreePort();
    const std::string cfg = (dir_ / "server.json").string();
    ASSERT_TRUE(base::WriteFileAtomic(
        cfg,
        ServerConfig("127.0.0.1:" + std::to_string(port_),
                     "127.0.0.1:" + std::to_string(FreePort(true)), db),
        0600));
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", cfg});
    ASSERT_TRUE(server_->WaitForLine("INFO http listening", 20s)) << server_->Stderr();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!HttpRequest(port_, "GET", "/livez")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server_->Stderr();
      ASSERT_EQ(server_->Wait(20ms), std::nullopt) << server_->Stderr();
    }
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(20s), 0) << server_->Stderr();
      // No token reaches the log, whatever was refused.
      EXPECT_EQ(server_->Stderr().find(token_.substr(10)), std::string::npos);
    }
    server_.reset();
    fs::remove_all(dir_);
  }

  std::string Auth() const { return "Authorization: Bearer " + token_ + "\r\n"; }

  // A POST of `body` (Content-Length given) sent raw, read until the server closes.
  std::optional<HttpResponse> RawPost(const std::string& headers, const std::string& body) {
    const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                            headers + "Content-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    auto got = RawExchange(port_, req, false, 30s);
    if (!got) return std::nullopt;
    auto answers = ParseResponses(got->bytes);
    if (answers.empty()) return std::nullopt;
    return answers.front();
  }

  fs::path dir_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Process> server_;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";

TEST_F(McpHttpTest, RefusalsBeforeAnyMCPProcessing) {
  const std::string json = "Content-Type: application/json\r\nAccept: application/json\r\n";
  const std::string big(17 << 20, ' ');
  struct Case {
    std::string name;
    std::string method, path, headers, body;
    bool raw;  // sent with RawExchange (the server may answer before the body is in)
    int status;
    std::string body_has;
  };
  const std::vector<Case> cases = {
      {"no credentials", "POST", "/mcp", json, kInitialize, false, 401, "sign in required"},
      {"no credentials, 17 MiB: authentication first", "POST", "/mcp", json, big, true, 401,
       "sign in required"},
      {"GET", "GET", "/mcp", Auth(), "", false, 405, ""},
      {"wrong Content-Type", "POST", "/mcp", Auth() + "Content-Type: text/plain\r\n", kInitialize,
       false, 415, ""},
      {"17 MiB", "POST", "/mcp", Auth() + json, big, true, 413, "request body too large"},
      {"initialize", "POST", "/mcp", Auth() + json, kInitialize, false, 200, "2025-06-18"},
      {"initialize under /mcp/", "POST", "/mcp/", Auth() + json, kInitialize, false, 200,
       "\"tarno\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<HttpResponse> r =
        tc.raw ? RawPost(tc.headers, tc.body)
               : HttpRequest(port_, tc.method, tc.path, tc.body, tc.headers);
    ASSERT_TRUE(r) << server_->Stderr();
    EXPECT_EQ(r->status, tc.status) << r->body;
    EXPECT_NE(r->body.find(tc.body_has), std::string::npos) << r->body;
    if (tc.status == 405) {
      EXPECT_EQ(r->Header("allow"), "POST");
    }
  }
  // The same process answers on.
  auto live = HttpRequest(port_, "GET", "/livez");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
}

}  // namespace
}  // namespace tarno::e2e
