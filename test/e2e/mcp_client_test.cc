// Interop of the MCP library with the official MCP TypeScript client: tarno-mcptestserver
// serves the sample tools, mcpclient/client.mjs drives it over streamable HTTP and prints
// what it saw as JSON lines, and this test checks them.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/mcp/sample_testutil.h"
#include "internal/mcp/schema.h"
#include "test/e2e/process.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

json SchemaJson(const nlohmann::ordered_json& schema) { return json::parse(schema.dump()); }

class McpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = FindOnPath("node");
    ASSERT_FALSE(node_.empty()) << "node is not installed: run scripts/setup.sh";
    ASSERT_TRUE(fs::exists(fs::path(TARNO_MCPCLIENT_DIR) / "node_modules/@modelcontextprotocol/sdk"))
        << "the MCP client is not installed: run scripts/setup.sh";
  }

  // Runs the client against a fresh test server; its lines by step (calls by label).
  std::map<std::string, json> RunClient() {
    Process server({BuiltProgram("tools/mcptestserver/tarno-mcptestserver")});
    auto line = server.WaitForLine("mcptestserver listening", 10s);
    EXPECT_TRUE(line.has_value()) << server.Stderr();
    if (!line) return {};
    const std::string addr = line->substr(line->find("addr=") + 5);
    Process client({node_, std::string(TARNO_MCPCLIENT_DIR) + "/client.mjs",
                    "http://" + addr + "/mcp"});
    const auto status = client.Wait(120s);
    EXPECT_EQ(status, 0) << client.Stdout() << client.Stderr();
    std::map<std::string, json> steps;
    std::stringstream lines(client.Stdout());
    std::string text;
    while (std::getline(lines, text)) {
      auto j = base::JsonParse(text);
      EXPECT_TRUE(j.has_value()) << text;
      if (!j) continue;
      const std::string step = (*j)["step"];
      steps[step == "call" ? "call " + (*j)["label"].get<std::string>() : step] = *j;
    }
    return steps;
  }

  std::string node_;
};

TEST_F(McpClientTest, OfficialClientListsAndCallsTools) {
  auto steps = RunClient();
  ASSERT_TRUE(steps.contains("done")) << (steps.contains("error") ? steps["error"].dump() : "");

  const json& init = steps["initialize"];
  EXPECT_EQ(init["asked"], "2025-11-25");
  EXPECT_EQ(init["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["serverInfo"], json::parse(R"({"name":"tarno","version":"0.1.0"})"));
  EXPECT_EQ(init["capabilities"], json::parse(R"({"tools":{}})"));
  EXPECT_TRUE(init["instructions"].is_null());
  EXPECT_TRUE(init["sessionId"].is_null());

  // The tools arrive in order, with descriptions and schemas exactly as built here.
  const json& tools = steps["list"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  struct Want {
    std::string name;
    std::string description;
    json input, output;
  };
  const Want want[] = {
      {"echo", mcp::testutil::kEchoDescription, SchemaJson(mcp::SchemaOf<mcp::testutil::EchoIn>()),
       SchemaJson(mcp::SchemaOf<mcp::testutil::EchoOut>())},
      {"count", mcp::testutil::kCountDescription,
       SchemaJson(mcp::SchemaOf<mcp::testutil::CountIn>()),
       SchemaJson(mcp::SchemaOf<mcp::testutil::CountOut>())},
      {"fail", mcp::testutil::kFailDescription, SchemaJson(mcp::SchemaOf<mcp::testutil::FailIn>()),
       SchemaJson(mcp::SchemaOf<mcp::testutil::FailOut>())},
      {"wait", mcp::testutil::kWaitDescription, SchemaJson(mcp::SchemaOf<mcp::testutil::WaitIn>()),
       SchemaJson(mcp::SchemaOf<mcp::testutil::WaitOut>())},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tools[i]["name"], want[i].name);
    EXPECT_EQ(tools[i]["description"], want[i].description);
    EXPECT_EQ(tools[i]["inputSchema"], want[i].input) << want[i].name;
    EXPECT_EQ(tools[i]["outputSchema"], want[i].output) << want[i].name;
  }

  // Successful calls: structuredContent passes the client's check against outputSchema, a
  // copy with an undeclared key fails it, and the text item holds the same JSON.
  struct Success {
    std::string label;
    json structured;
  };
  const Success successes[] = {
      {"echo",
       json::parse(R"({"text":"héllo \"q\" <&>héllo \"q\" <&>","tags":["a","b"],"loud":null,"detail":{"length":28,"loud":false},"history":[{"length":14,"loud":false},{"length":28,"loud":false}],"note":"repeated 2 times"})")},
      {"echo loud",
       json::parse(R"({"text":"ABC","tags":[],"loud":true,"detail":{"length":3,"loud":true},"history":[{"length":3,"loud":false}]})")},
      {"echo bytes",
       json::parse(R"({"text":"x\ufffd","tags":[],"loud":null,"detail":{"length":2,"loud":false},"history":[{"length":1,"loud":false}]})")},
      {"count", json::parse(R"({"counted":3,"progress":true})")},
      {"count quiet", json::parse(R"({"counted":2,"progress":false})")},
  };
  for (const auto& s : successes) {
    SCOPED_TRACE(s.label);
    const json& step = steps["call " + s.label];
    const json& result = step["result"];
    EXPECT_EQ(result["structuredContent"], s.structured);
    EXPECT_FALSE(result.contains("isError") && result["isError"] == true);
    ASSERT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0]["type"], "text");
    EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), s.structured);
    EXPECT_EQ(step["outputValid"], true);
    EXPECT_EQ(step["mutantRejected"], true);
  }
  EXPECT_EQ(steps["call count"]["progress"],
            json::parse(R"([{"progress":1,"message":"step 1 of 3"},{"progress":2,"message":"step 2 of 3"},{"progress":3,"message":"step 3 of 3"}])"));
  EXPECT_EQ(steps["call count quiet"]["progress"], json::array());

  // Failures are tool results flagged as errors, with one text item.
  const std::pair<std::string, std::string> failures[] = {
      {"fail", "failing as asked: no disk"},
      {"bad arguments", R"(validating "arguments": /text: want string, got integer)"},
      {"undeclared argument", R"(validating "arguments": unexpected property "extra")"},
  };
  for (const auto& [label, text] : failures) {
    const json& result = steps["call " + label]["result"];
    EXPECT_EQ(result["isError"], true) << label;
    EXPECT_EQ(result["content"], json::parse(R"([{"type":"text","text":)" +
                                             base::JsonDump(json(text)) + "}]"))
        << label;
    EXPECT_FALSE(result.contains("structuredContent")) << label;
  }
  EXPECT_EQ(steps["unknown tool"]["code"], -32602);
  EXPECT_TRUE(steps.contains("ping"));
  EXPECT_EQ(steps["raw get"]["status"], 405);
  EXPECT_EQ(steps["raw get"]["allow"], "POST");

  // The transport: the version header from the second request on, the GET it tries after
  // initialising refused with 405, event streams for requests, never a session id.
  const json& ex = steps["exchanges"]["exchanges"];
  ASSERT_GE(ex.size(), 3u);
  EXPECT_TRUE(ex[0]["protocolVersion"].is_null());
  bool saw_get = false;
  for (size_t i = 0; i < ex.size(); ++i) {
    SCOPED_TRACE(ex[i].dump());
    EXPECT_TRUE(ex[i]["sessionId"].is_null());
    if (i > 0) {
      EXPECT_EQ(ex[i]["protocolVersion"], "2025-06-18");
    }
    if (ex[i]["method"] == "GET") {
      saw_get = true;
      EXPECT_EQ(ex[i]["status"], 405);
      EXPECT_EQ(ex[i]["allow"], "POST");
    } else if (ex[i]["status"] == 200) {
      EXPECT_EQ(ex[i]["contentType"], "text/event-stream");
    } else {
      EXPECT_EQ(ex[i]["status"], 202);  // notifications/initialized
    }
  }
  EXPECT_TRUE(saw_get);
}

}  // namespace
}  // namespace tarno::e2e
