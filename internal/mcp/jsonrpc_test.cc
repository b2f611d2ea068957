// The JSON-RPC layer: reading one message, echoing ids and tokens as sent, answer texts.
#include "internal/mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include "internal/mcp/protocol.h"
#include "internal/mcp/rawjson.h"

namespace tarno::mcp {
namespace {

// RawMember must return the bytes of the value, not a reformatted value: 1.50 keeps its trailing
// zero and a string keeps its quotes and escapes. The cases also cover where a scan could go
// astray, such as the "}" inside a string, which must not close the object around it.
TEST(RawMemberTest, FindsTheTextAsSent) {
  struct Case {
    std::string json;
    std::initializer_list<std::string_view> path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"id":7})", {"id"}, "7"},
      {R"({ "id" : 12345678901234567890123 , "x":1})", {"id"}, "12345678901234567890123"},
      {R"({"id":1.50})", {"id"}, "1.50"},
      {R"({"id":-0e+3})", {"id"}, "-0e+3"},
      {R"({"id":"a\"b\u0041"})", {"id"}, R"("a\"b\u0041")"},
      // Escaped keys name the same member; the last occurrence wins, as in the parser.
      {R"({"\u0069d":1,"id":2})", {"id"}, "2"},
      {R"({"id":2,"\u0069d":3})", {"id"}, "3"},
      // A key inside a string or a nested value is not a member of the top object.
      {R"({"x":"\"id\":9","y":{"id":8}})", {"id"}, std::nullopt},
      {R"({"params":{"_meta":{"progressToken":99999999999999999999}}})",
       {"params", "_meta", "progressToken"},
       "99999999999999999999"},
      {R"({"params":{"_meta":[1]}})", {"params", "_meta", "progressToken"}, std::nullopt},
      {R"({"a":[{"b":"}"}],"b":true})", {"b"}, "true"},
      {R"([1,2])", {"id"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = RawMember(c.json, c.path);
    // nullopt in want means that the path must lead nowhere, either because a key is absent or
    // because a step lands on something other than an object, as "_meta":[1] does.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.json;
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      EXPECT_FALSE(got.has_value()) << c.json;
    }
  }
}

// The kind follows from which members are present: a method with an id is a request, a method
// without one a notification, and an id with a result or an error but no method a response. A
// response is expected with an empty id even though the body carries 5, because ParseMessage
// stores the id just for messages with a method.
TEST(ParseMessageTest, Kinds) {
  struct Case {
    std::string body;
    MessageKind kind;
    std::string id;
    std::string method;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", MessageKind::kRequest, "1", "ping"},
      {R"({"jsonrpc":"2.0","id":"x-1","method":"ping"})", MessageKind::kRequest, R"("x-1")",
       "ping"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       MessageKind::kRequest, "123456789012345678901234567890", "ping"},
      {R"({"jsonrpc":"2.0","id":2.250,"method":"ping"})", MessageKind::kRequest, "2.250",
       "ping"},
      {R"({"jsonrpc":"2.0","id":-1e2,"method":"ping"})", MessageKind::kRequest, "-1e2", "ping"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", MessageKind::kNotification,
       "", "notifications/initialized"},
      {R"({"jsonrpc":"2.0","method":"no/such/notification","params":{}})",
       MessageKind::kNotification, "", "no/such/notification"},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", MessageKind::kResponse, "", ""},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"x"}})", MessageKind::kResponse,
       "", ""},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.body);
    // ASSERT rather than EXPECT, since the checks below dereference m. The streamed text is
    // evaluated only on failure, which is when m.error() may be read.
    ASSERT_TRUE(m.has_value()) << c.body << ": " << m.error().message;
    EXPECT_EQ(m->kind, c.kind) << c.body;
    EXPECT_EQ(m->id, c.id) << c.body;
    EXPECT_EQ(m->method, c.method) << c.body;
  }
}

// Each refusal is compared in full: code, message and the id to echo. The id shows the order of
// the checks: a wrong version comes after the id was read, so 3 and "q" are echoed, while a bad id
// or a body that does not parse leaves "null".
TEST(ParseMessageTest, Refusals) {
  struct Case {
    std::string body;
    int code;
    std::string message;
    std::string id;
  };
  // Positions count from 1. The body cut before its closing brace has 39 characters, so the end is
  // reported at column 40. In the two-line body the "t" at column 7 could still start true, and
  // the "a" at column 8 cannot follow it. The last case has an id of 4 but expects "null", because
  // without a method the id is not stored.
  const Case cases[] = {
      {"", kParseError, "parse error: unexpected end of JSON input at line 1, column 1", "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", kParseError,
       "parse error: unexpected end of JSON input at line 1, column 40", "null"},
      {"{\"jsonrpc\":\"2.0\",\n \"id\":tarno_pat_secret}", kParseError,
       "parse error: invalid JSON at line 2, column 8", "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest,
       "invalid request: batches are not supported; send one message per request", "null"},
      {"[]", kInvalidRequest,
       "invalid request: batches are not supported; send one message per request", "null"},
      {R"("ping")", kInvalidRequest, "invalid request: a message must be a JSON object", "null"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", kInvalidRequest,
       R"(invalid request: "jsonrpc" must be "2.0")", "3"},
      {R"({"id":"q","method":"ping"})", kInvalidRequest,
       R"(invalid request: "jsonrpc" must be "2.0")", R"("q")"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest,
       R"(invalid request: "id" must be a string or a number)", "null"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", kInvalidRequest,
       R"(invalid request: "id" must be a string or a number)", "null"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalidRequest,
       R"(invalid request: "id" must be a string or a number)", "null"},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", kInvalidRequest,
       R"(invalid request: "method" must be a string)", "4"},
      {R"({"jsonrpc":"2.0","id":4})", kInvalidRequest, R"(invalid request: "method" is missing)",
       "null"},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.body);
    ASSERT_FALSE(m.has_value()) << c.body;
    EXPECT_EQ(m.error().code, c.code) << c.body;
    EXPECT_EQ(m.error().message, c.message) << c.body;
    EXPECT_EQ(m.error().id, c.id) << c.body;
  }
}

TEST(ParseMessageTest, ProgressTokenAsSent) {
  struct Case {
    std::string meta;
    std::string want;
  };
  const Case cases[] = {
      {R"({"progressToken":17})", "17"},
      {R"({"progressToken":"tok\u0041"})", R"("tok\u0041")"},
      {R"({"progressToken":18446744073709551617})", "18446744073709551617"},
      {R"({"progressToken":0.5})", "0.5"},
      {R"({"progressToken":null})", ""},
      {R"({"progressToken":{"a":1}})", ""},
      {R"({"other":1})", ""},
      {R"("not an object")", ""},
  };
  for (const auto& c : cases) {
    // The meta text is spliced in as it stands, because building the body with the JSON library
    // could respell the very numbers and escapes under test. The closing "}}" ends params and then
    // the message.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","_meta":)" +
                             c.meta + "}}";
    auto m = ParseMessage(body);
    ASSERT_TRUE(m.has_value()) << body;
    EXPECT_EQ(m->progress_token, c.want) << body;
  }
  // A notification asks for nothing.
  auto n = ParseMessage(
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"progressToken":1}}})");
  ASSERT_TRUE(n.has_value());
  // The token is present and valid here, but ParseMessage looks for one just in requests.
  EXPECT_EQ(n->progress_token, "");
}

TEST(JsonRpcTextTest, AnswersEchoIdsAndRepairText) {
  // "b" is put before "a" to show that insertion order is kept rather than sorted. The byte \xff
  // is not valid UTF-8, so the dump must replace it with U+FFFD instead of failing.
  nlohmann::ordered_json result = {{"b", 1}, {"a", std::string("x\xff")}};
  EXPECT_EQ(ResultText("123456789012345678901234567890", result),
            R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{"b":1,"a":"x�"}})");
  EXPECT_EQ(ErrorText(RpcError{kMethodNotFound, "method not found: x", R"("a\u0041")"}),
            R"({"jsonrpc":"2.0","id":"a\u0041","error":{"code":-32601,"message":"method not found: x"}})");
  // No id is given, so the default of RpcError, the text null, ends up unquoted in the answer.
  EXPECT_EQ(ErrorText(RpcError{kParseError, "parse error: x"}),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: x"}})");
  // The token stays 1.5e3 rather than becoming 1500. The message goes through the JSON dump, so
  // its quotes and newline come out escaped and \xfe is replaced.
  EXPECT_EQ(ProgressText("1.5e3", 2, "creating vm \"a\"\n\xfe"),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1.5e3,"progress":2,"message":"creating vm \"a\"\n�"}})");
}

TEST(ProtocolTest, VersionNegotiation) {
  EXPECT_EQ(NegotiateVersion("2025-06-18"), "2025-06-18");
  EXPECT_EQ(NegotiateVersion("2025-03-26"), "2025-03-26");
  EXPECT_EQ(NegotiateVersion("2024-11-05"), "2024-11-05");
  // An unknown version gets the latest one whether it is newer or older than those supported; the
  // nearest match is not sought.
  EXPECT_EQ(NegotiateVersion("2025-11-25"), "2025-06-18");
  EXPECT_EQ(NegotiateVersion("2024-10-07"), "2025-06-18");
  EXPECT_EQ(NegotiateVersion(""), "2025-06-18");
  // The comparison is exact, so a trailing space is enough to make a version unsupported.
  EXPECT_FALSE(IsSupportedVersion("2025-06-18 "));
}

}  // namespace
}  // namespace tarno::mcp
