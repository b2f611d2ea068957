// The server's answers to each method, driven through ParseMessage and Answer.
#include "internal/mcp/server.h"

#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/mcp/protocol.h"
#include "internal/mcp/sample_testutil.h"
#include "internal/mcp/tool.h"

namespace tarno::mcp {
namespace {

using nlohmann::json;

// Keeps progress messages for a test to inspect. The lock covers handlers that report from several
// threads; the tests read `sent` without it, after Answer has returned.
class RecordingSink final : public ProgressSink {
 public:
  void Send(std::string_view message) override {
    std::lock_guard lk(mu_);
    sent.emplace_back(message);
  }
  std::mutex mu_;
  std::vector<std::string> sent;
};

// GoogleTest builds a new fixture for each test, so a tool added or replaced in one test is absent
// from the others. The null cache makes the server create its own.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server_(Implementation{"tarno", "0.1.0"}, nullptr) {
    testutil::AddSampleTools(server_);
  }

  // The answer's text to `body`, which must be a request.
  std::string AnswerText(const std::string& body, ProgressSink* sink = nullptr) {
    auto m = ParseMessage(body);
    EXPECT_TRUE(m.has_value()) << body;
    // EXPECT_TRUE does not stop the helper, so this return keeps a failed parse from being
    // dereferenced.
    if (!m) return "";
    return server_.Answer(base::Context::Background(), *m, sink);
  }
  // Parsing into nlohmann::json sorts the keys, so tests that pin key order or exact digits
  // compare AnswerText instead.
  json AnswerJson(const std::string& body, ProgressSink* sink = nullptr) {
    auto parsed = base::JsonParse(AnswerText(body, sink));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(json());
  }
  // Builds a tools/call by splicing text: `arguments_member` and `meta` bring their own leading
  // comma, or are empty to leave the member out. With "count" and ,"arguments":{"steps":3} the
  // params become {"name":"count","arguments":{"steps":3}}. The name hides mcp::Call inside the
  // tests, which is why the handlers below spell out mcp::Call.
  json Call(const std::string& name, const std::string& arguments_member,
            ProgressSink* sink = nullptr, const std::string& meta = "") {
    std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":)" +
                       base::JsonDump(json(name)) + arguments_member + meta + "}}";
    return AnswerJson(body, sink);
  }

  Server server_;
};

TEST_F(ServerTest, InitializeNegotiatesTheVersion) {
  struct Case {
    std::string params;
    std::string want;
  };
  // The first three versions come back as asked. The later 2025-11-25, the number 17 and the
  // absent member all end at 2025-06-18, the last two because Dispatch leaves `asked` empty.
  const Case cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}})",
       "2025-06-18"},
      {R"({"protocolVersion":17})", "2025-06-18"},
      {R"({})", "2025-06-18"},
  };
  for (const auto& c : cases) {
    const std::string got = AnswerText(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)" + c.params + "}");
    EXPECT_EQ(got, R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":")" + c.want +
                       R"(","capabilities":{"tools":{}},"serverInfo":{"name":"tarno","version":"0.1.0"}}})")
        << c.params;
  }
  // An array is neither null nor an object, so Dispatch refuses it before any version is
  // negotiated.
  EXPECT_EQ(AnswerText(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":[1]})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: params must be an object"}})");
}

TEST_F(ServerTest, EchoesIdsExactly) {
  for (const std::string id : {"0", R"("abc")", R"("\u00e9\"")", "98765432109876543210987654321",
                               "3.14159265358979323846264338327950288", "-7", "1E+2"}) {
    EXPECT_EQ(AnswerText(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"),
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
    // The same id now comes first and jsonrpc last, which shows that member order in the request
    // has no effect on the answer. This path takes the id from the RpcError, not from Answer.
    EXPECT_EQ(AnswerText(R"({"id":)" + id + R"(,"method":"nope","jsonrpc":"2.0"})"),
              R"({"jsonrpc":"2.0","id":)" + id +
                  R"(,"error":{"code":-32601,"message":"method not found: nope"}})");
  }
}

TEST_F(ServerTest, ProtocolErrors) {
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  // Two kinds of failure: a method Dispatch does not know, including a notification name sent with
  // an id and so handled as a request, and params that CallTool refuses. Absent params fail the
  // same object check as [].
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", kMethodNotFound,
       "method not found: resources/list"},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", kMethodNotFound,
       "method not found: notifications/initialized"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", kInvalidParams,
       "invalid params: params must be an object"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[]})", kInvalidParams,
       "invalid params: params must be an object"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", kInvalidParams,
       R"(invalid params: "name" must be the tool's name)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})", kInvalidParams,
       R"(invalid params: "name" must be the tool's name)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vm_nope"}})",
       kInvalidParams, R"(invalid params: unknown tool "vm_nope")"},
  };
  for (const auto& c : cases) {
    json got = AnswerJson(c.body);
    EXPECT_EQ(got["id"], 1) << c.body;
    EXPECT_FALSE(got.contains("result")) << c.body;
    EXPECT_EQ(got["error"]["code"], c.code) << c.body;
    EXPECT_EQ(got["error"]["message"], c.message) << c.body;
  }
}

TEST_F(ServerTest, ListsToolsInOrderWithSchemas) {
  json got = AnswerJson(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  const json& tools = got["result"]["tools"];
  // Stops the test here on a wrong size, before tools[3] is indexed.
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["description"], testutil::kEchoDescription);
  EXPECT_EQ(tools[1]["name"], "count");
  EXPECT_EQ(tools[2]["name"], "fail");
  EXPECT_EQ(tools[3]["name"], "wait");
  for (const json& t : tools) {
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_EQ(t["outputSchema"]["type"], "object");
  }
  // Keys are alphabetical here because `tools` was parsed into nlohmann::json; the server's own
  // order is checked on the raw text below.
  EXPECT_EQ(base::JsonDump(tools[3]["inputSchema"]),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
  // The text keeps the builder's key order.
  const std::string text = AnswerText(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_NE(text.find(R"({"name":"count","description":"Count to steps, reporting progress at each step.","inputSchema":{"type":"object","properties":{"steps":{"type":"integer","description":"progress notifications to send, 0 to 100"}},"required":["steps"],"additionalProperties":false},"outputSchema":{"type":"object","properties":{"counted":{"type":"integer"},"progress":{"type":"boolean"}},"required":["counted","progress"],"additionalProperties":false}})"),
            std::string::npos)
      << text;
}

// Calls tools that exist and expects a result for each case, even for refused arguments and
// handler errors; protocol errors are not among them.
TEST_F(ServerTest, ToolResults) {
  struct Case {
    std::string name;
    std::string arguments;  // the "arguments" member with its leading comma, or ""
    bool is_error;
    std::string text;       // the one text item
  };
  // In the second case "ab" repeated twice and made loud is "ABAB", so the length goes from 2 to 4
  // in the history. The "é" has length 2, its UTF-8 byte count, and repeat 1.0 passes as an
  // integer. 9223372036854775808 is 2^63, one past the signed maximum. 101 steps satisfies the
  // schema, which has no range, so that refusal is the handler's and lacks the "validating"
  // prefix.
  const Case cases[] = {
      {"echo", R"(,"arguments":{"text":"hi"})", false,
       R"({"text":"hi","tags":[],"loud":null,"detail":{"length":2,"loud":false},"history":[{"length":2,"loud":false}]})"},
      {"echo", R"(,"arguments":{"text":"ab","repeat":2,"tags":["x"],"loud":true})", false,
       R"({"text":"ABAB","tags":["x"],"loud":true,"detail":{"length":4,"loud":true},"history":[{"length":2,"loud":false},{"length":4,"loud":false}],"note":"repeated 2 times"})"},
      {"echo", R"(,"arguments":{"text":"é","loud":null,"tags":null,"repeat":1.0})", false,
       R"({"text":"é","tags":[],"loud":null,"detail":{"length":2,"loud":false},"history":[{"length":2,"loud":false}]})"},
      {"echo", R"(,"arguments":{"text":"x","invalid_utf8":true})", false,
       R"({"text":"x�","tags":[],"loud":null,"detail":{"length":2,"loud":false},"history":[{"length":1,"loud":false}]})"},
      // Absent or null arguments are {}.
      {"count", "", true, R"(validating "arguments": missing required property "steps")"},
      {"count", R"(,"arguments":null)", true,
       R"(validating "arguments": missing required property "steps")"},
      {"wait", R"(,"arguments":{"x":1})", true,
       R"(validating "arguments": unexpected property "x")"},
      {"echo", R"(,"arguments":{"text":5})", true,
       R"(validating "arguments": /text: want string, got integer)"},
      {"echo", R"(,"arguments":{"text":"a","repeat":1.5})", true,
       R"(validating "arguments": /repeat: want integer, got number)"},
      {"echo", R"(,"arguments":{"text":"a","repeat":9223372036854775808})", true,
       R"(validating "arguments": /repeat: integer outside the signed 64-bit range)"},
      {"echo", R"(,"arguments":{"text":"a","tags":["x",1]})", true,
       R"(validating "arguments": /tags/1: want string, got integer)"},
      {"echo", R"(,"arguments":"text")", true,
       R"(validating "arguments": want object, got string)"},
      {"fail", R"(,"arguments":{"reason":"no disk"})", true, "failing as asked: no disk"},
      {"count", R"(,"arguments":{"steps":101})", true, "steps must be 0 to 100, not 101"},
  };
  for (const auto& c : cases) {
    json got = Call(c.name, c.arguments);
    SCOPED_TRACE(c.name + c.arguments);
    ASSERT_TRUE(got.contains("result")) << got.dump();
    const json& r = got["result"];
    ASSERT_EQ(r["content"].size(), 1u);
    EXPECT_EQ(r["content"][0]["type"], "text");
    EXPECT_EQ(r["content"][0]["text"], c.text);
    if (c.is_error) {
      EXPECT_EQ(r["isError"], true);
      EXPECT_FALSE(r.contains("structuredContent"));
    } else {
      EXPECT_FALSE(r.contains("isError"));
      // The text is compared byte for byte above; here the parsed forms are compared, so key order
      // does not count.
      EXPECT_EQ(r["structuredContent"], json::parse(c.text));
    }
  }
}

// The token 123456789012345678901 is larger than a 64-bit integer can hold, so it comes back
// intact only if it is carried as text.
TEST_F(ServerTest, ProgressGoesToTheSinkWithTheTokenAsSent) {
  RecordingSink sink;
  json got = Call("count", R"(,"arguments":{"steps":3})", &sink,
                  R"(,"_meta":{"progressToken":123456789012345678901})");
  EXPECT_EQ(got["result"]["structuredContent"], json::parse(R"({"counted":3,"progress":true})"));
  ASSERT_EQ(sink.sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.sent[i],
              R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":123456789012345678901,"progress":)" +
                  std::to_string(i + 1) + R"(,"message":"step )" + std::to_string(i + 1) +
                  R"( of 3"}})");
  }

  // Without a token, or without a stream to carry them, nothing is sent.
  RecordingSink quiet;
  // Here the sink exists but the token is empty; in the next call the token exists but the sink is
  // null. Either one makes WantsProgress false, and the count still completes.
  got = Call("count", R"(,"arguments":{"steps":2})", &quiet);
  EXPECT_EQ(got["result"]["structuredContent"]["progress"], false);
  EXPECT_TRUE(quiet.sent.empty());
  got = Call("count", R"(,"arguments":{"steps":2})", nullptr, R"(,"_meta":{"progressToken":"t"})");
  EXPECT_EQ(got["result"]["structuredContent"], json::parse(R"({"counted":2,"progress":false})"));
}

// Raw tools, to reach what the typed layer never produces.
TEST_F(ServerTest, OutputCheckAndThrowingHandlers) {
  // One schema serves both directions, so {"n":1} passes the input check and the handler is
  // reached, while its "seven" fails the output check.
  auto schema = std::make_shared<const Schema>(ObjectSchema({Property{"n", TypeSchema("integer"), "", true}}));
  server_.AddTool(Tool{"bad_output", "", schema, schema,
                       [](const mcp::Call&, const json&) -> base::Result<nlohmann::ordered_json> {
                         return nlohmann::ordered_json{{"n", "seven"}};
                       }});
  server_.AddTool(Tool{"throws", "", schema, schema,
                       [](const mcp::Call&, const json&) -> base::Result<nlohmann::ordered_json> {
                         throw std::runtime_error("boom with tarno_pat_secret");
                       }});
  json got = Call("bad_output", R"(,"arguments":{"n":1})");
  EXPECT_EQ(got["result"]["isError"], true);
  EXPECT_EQ(got["result"]["content"][0]["text"],
            "validating tool output: /n: want integer, got string");

  got = Call("throws", R"(,"arguments":{"n":1})");
  EXPECT_EQ(got["error"]["code"], kInternalError);
  EXPECT_EQ(got["error"]["message"], "internal error: tool throws failed");
  // Searches the whole answer, not just the message, for the text of the exception.
  EXPECT_EQ(got.dump().find("tarno_pat_secret"), std::string::npos);
}

TEST_F(ServerTest, ASecondToolOfANameReplacesTheFirstInPlace) {
  auto schema = std::make_shared<const Schema>(ObjectSchema({}));
  server_.AddTool(Tool{"count", "replaced", schema, schema,
                       [](const mcp::Call&, const json&) -> base::Result<nlohmann::ordered_json> {
                         return nlohmann::ordered_json::object();
                       }});
  json got = AnswerJson(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // Four tools and index 1 are what the first "count" had, so the new one took its slot rather
  // than being appended.
  ASSERT_EQ(got["result"]["tools"].size(), 4u);
  EXPECT_EQ(got["result"]["tools"][1]["description"], "replaced");
}

TEST_F(ServerTest, HandlersSeeTheRequestContext) {
  base::Context ctx = base::Context::Background().WithCancel();
  // The context is cancelled before the call, so the test needs no second thread or timing.
  ctx.Cancel();
  auto m = ParseMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})");
  ASSERT_TRUE(m.has_value());
  // Answer is called directly because AnswerText passes a background context. The request has no
  // arguments, which count as {} and satisfy the empty input schema of "wait".
  json got = json::parse(server_.Answer(ctx, *m, nullptr));
  EXPECT_EQ(got["result"]["isError"], true);
  EXPECT_EQ(got["result"]["content"][0]["text"], "context canceled");
}

}  // namespace
}  // namespace tarno::mcp
