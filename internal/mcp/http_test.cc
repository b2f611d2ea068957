// The streamable-HTTP transport on a real server on loopback, driven by raw sockets so that
// every status, header and event is visible as it arrives.
#include "internal/mcp/http.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/mcp/http_testutil.h"
#include "internal/mcp/sample_testutil.h"
#include "internal/server/httpserver/recorder.h"
#include "internal/server/httpserver/server.h"

namespace tarno::mcp {
namespace {

using namespace std::chrono_literals;
using testutil::HttpAnswer;
using testutil::PostOnce;
using testutil::RawClient;
namespace http = server::httpserver;

// Long enough that a slow machine does not fail the tests; a passing run does not wait it out,
// since each wait ends with its event.
constexpr auto kWait = 10s;  // bound for events that should come at once

// Values handed from handler threads to the test.
template <class T>
class Queue {
 public:
  // Called from handler threads and from the test thread alike, hence the lock around the deque.
  void Push(T v) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  // Returns nullopt when nothing arrives in time, so a test fails with a message instead of
  // hanging. The predicate is checked before waiting, so an item pushed earlier is returned at
  // once and spurious wake-ups are ignored.
  std::optional<T> Pop(std::chrono::milliseconds within) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, within, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

constexpr char kJson[] = "Content-Type: application/json\r\n";
constexpr char kStream[] =
    "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
constexpr char kPing[] = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// Runs a real server on its own thread and steers its sample tools through three queues: release_
// lets a held step go on, while started_ and ended_ report what the waiting tool does. The test
// thread therefore knows where a handler stands without sleeping.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each request builds a new Server, but all of them are handed this one cache, which lives as
    // long as the handler lambda holds it.
    auto cache = std::make_shared<SchemaCache>();
    testutil::SampleHooks hooks;
    // count waits for the test after each step, so that a step the test sees cannot have
    // been sent together with the next one.
    hooks.after_step = [this](int64_t) { (void)release_.Pop(kWait); };
    hooks.wait_started = [this] { started_.Push(true); };
    // Passes on the error text of the ended context, so a test can check why the tool stopped and
    // not merely that it did.
    hooks.wait_ended = [this](const base::Error& e) { ended_.Push(e.Text()); };
    handler_ = StreamableHandler([this, cache, hooks](const http::Request&) {
      // Counts how often the transport asked for a server. Refused requests and notifications must
      // not add to it.
      ++servers_built_;
      auto s = std::make_shared<Server>(Implementation{"tarno", "0.1.0"}, cache);
      testutil::AddSampleTools(*s, hooks);
      return std::shared_ptr<const Server>(std::move(s));
    });
    http::Options opts;
    // Port 0 lets the system choose a free port, so parallel test runs do not collide; Addr gives
    // the real one afterwards.
    opts.address = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(opts, handler_);
    // Listening happens before the thread starts, so the address is known and clients can connect
    // even if Serve has not run yet.
    ASSERT_TRUE(server_->Listen().has_value());
    serve_ = std::thread([this] { (void)server_->Serve(); });
    addr_ = server_->Addr();
  }
  void TearDown() override {
    // Unblock handlers that still wait for the test before closing.
    for (int i = 0; i < 16; ++i) release_.Push(true);
    // Close has to come before join, because it is what makes Serve return; the other way round
    // the join would wait forever.
    server_->Close();
    serve_.join();
  }

  http::Handler handler_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  std::string addr_;
  // Atomic because handlers add to it on server threads while the test reads it.
  std::atomic<int> servers_built_{0};
  Queue<bool> release_;
  Queue<bool> started_;
  Queue<std::string> ended_;
};

TEST_F(HttpTest, TransportRefusalsAndAcceptance) {
  struct Case {
    std::string name;
    // The head lacks Host and Connection because the loop below adds them to every row, which
    // keeps the rows down to what they test.
    std::string request;  // whole request head without Host/Connection, and body
    int status;
    std::string content_type;
    std::string body;
  };
  // Computes Content-Length from the body, so a row with a broken JSON text is still a well-formed
  // HTTP request and fails only in the message parser.
  auto post = [](const std::string& headers, const std::string& body) {
    return "POST /mcp HTTP/1.1\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // The rows follow the order of the checks in Serve, and each one passes the checks before the
  // one it aims at. The body `{"jsonrpc":` is 11 characters long, so its parse error is at column
  // 12. The cancellation row accepts event streams and still gets an empty 202. An unknown method
  // is a JSON-RPC error inside a 200, since the HTTP exchange itself succeeded.
  const Case cases[] = {
      {"get", "GET /mcp HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", 405,
       "text/plain; charset=utf-8", "method not allowed: MCP messages are sent with POST\n"},
      {"delete", "DELETE /mcp HTTP/1.1\r\nMcp-Session-Id: x\r\n\r\n", 405,
       "text/plain; charset=utf-8", "method not allowed: MCP messages are sent with POST\n"},
      {"no content type", post("", kPing), 415, "text/plain; charset=utf-8",
       "unsupported media type: MCP messages are application/json\n"},
      {"text/plain", post("Content-Type: text/plain\r\n", kPing), 415,
       "text/plain; charset=utf-8", "unsupported media type: MCP messages are application/json\n"},
      {"json lookalike", post("Content-Type: application/jsonx\r\n", kPing), 415,
       "text/plain; charset=utf-8", "unsupported media type: MCP messages are application/json\n"},
      {"json with charset", post("Content-Type: Application/JSON ; charset=utf-8\r\n", kPing), 200,
       "application/json", pong},
      {"unknown protocol version",
       post(std::string(kJson) + "MCP-Protocol-Version: 2025-11-25\r\n", kPing), 400,
       "text/plain; charset=utf-8",
       "unsupported MCP-Protocol-Version \"2025-11-25\" (supported: 2025-06-18, 2025-03-26, "
       "2024-11-05)\n"},
      {"empty protocol version", post(std::string(kJson) + "MCP-Protocol-Version:\r\n", kPing),
       400, "text/plain; charset=utf-8",
       "unsupported MCP-Protocol-Version \"\" (supported: 2025-06-18, 2025-03-26, 2024-11-05)\n"},
      {"known protocol version",
       post(std::string(kJson) + "MCP-Protocol-Version: 2024-11-05\r\n", kPing), 200,
       "application/json", pong},
      {"bad json", post(kJson, R"({"jsonrpc":)"), 400, "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: unexpected end of JSON input at line 1, column 12"}})"},
      {"batch", post(kJson, std::string("[") + kPing + "]"), 400, "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: batches are not supported; send one message per request"}})"},
      {"notification", post(kJson, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
       202, "", ""},
      {"cancellation", post(kStream, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"),
       202, "", ""},
      {"client answer", post(kJson, R"({"jsonrpc":"2.0","id":"s1","result":{}})"), 202, "", ""},
      {"unknown method", post(kJson, R"({"jsonrpc":"2.0","id":"m","method":"prompts/list"})"), 200,
       "application/json",
       R"({"jsonrpc":"2.0","id":"m","error":{"code":-32601,"message":"method not found: prompts/list"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(addr_);
    ASSERT_TRUE(client.connected());
    std::string req = c.request;
    // Inserts right after the first line break, which makes these the first headers behind the
    // request line. "Connection: close" has the server end the connection, so ReadAll knows where
    // the answer stops.
    req.insert(req.find("\r\n") + 2, "Host: 127.0.0.1\r\nConnection: close\r\n");
    client.Send(req);
    HttpAnswer a = client.ReadAll(kWait);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("content-type"), c.content_type);
    EXPECT_EQ(a.body, c.body);
    // Holds for every row, including the DELETE that sends a session id of its own.
    EXPECT_EQ(a.Header("mcp-session-id"), "");
    if (c.status == 405) {
      EXPECT_EQ(a.Header("allow"), "POST");
    }
  }
  // Only the two requests that reached a method needed a server.
  EXPECT_EQ(servers_built_.load(), 3);
}

TEST_F(HttpTest, AnswersJsonUnlessTheClientAcceptsAnEventStream) {
  struct Case {
    std::string accept;
    bool stream;
  };
  const Case cases[] = {
      {"", false},
      {"Accept: application/json\r\n", false},
      {"Accept: */*\r\n", false},
      {"Accept: text/event-stream;q=0, application/json\r\n", false},
      {"Accept: text/event-stream\r\n", true},
      {"Accept: application/json, text/event-stream\r\n", true},
      {"Accept: application/json\r\nAccept: TEXT/Event-Stream; q=0.5\r\n", true},
  };
  // Asks for a version in the body that the server does not speak. Unlike the same version in the
  // header, which gives a 400, this is negotiated: the answer offers 2025-06-18 instead.
  const std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  const std::string answer =
      R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"tarno","version":"0.1.0"}}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    HttpAnswer a = PostOnce(addr_, init, std::string(kJson) + c.accept);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("mcp-session-id"), "");
    if (c.stream) {
      EXPECT_EQ(a.Header("content-type"), "text/event-stream");
      EXPECT_EQ(a.Header("cache-control"), "no-cache");
      // A call without progress still uses the event framing, with the response as its only event.
      EXPECT_EQ(a.body, "event: message\ndata: " + answer + "\n\n");
    } else {
      EXPECT_EQ(a.Header("content-type"), "application/json");
      // The plain answer has a known length, as it is written in one piece and never flushed by
      // the handler.
      EXPECT_EQ(a.Header("content-length"), std::to_string(answer.size()));
      EXPECT_EQ(a.body, answer);
    }
  }
}

// Proves that events leave one by one and are not gathered until the end. The tool stops after
// each step until this test has read the event and pushed a release, so an event seen here must
// have been flushed while the call was still running.
TEST_F(HttpTest, ProgressStreamsEventByEvent) {
  RawClient client(addr_);
  ASSERT_TRUE(client.connected());
  // The progress token holds an escaped non-ASCII letter. It must come back in every event in the
  // same escaped form, which the raw strings below compare literally.
  client.Post(
      R"({"jsonrpc":"2.0","id":"c-1","method":"tools/call","params":{"name":"count","arguments":{"steps":3},"_meta":{"progressToken":"tok-\u00e9"}}})",
      kStream);
  std::string want_body;
  for (int i = 1; i <= 3; ++i) {
    const std::string event =
        R"(event: message)"
        "\n"
        R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok-\u00e9","progress":)" +
        std::to_string(i) + R"(,"message":"step )" + std::to_string(i) + " of 3\"}}\n\n";
    // The handler is held after each step until the test has seen that step's event.
    ASSERT_TRUE(client.WaitFor(event, kWait)) << client.Received();
    // With i = 1 the text received so far must not contain progress 2. The tool is still held at
    // that point, so the check cannot race with the next event. After the last step there is
    // nothing further to look for.
    if (i < 3) {
      EXPECT_EQ(client.Received().find("\"progress\":" + std::to_string(i + 1)),
                std::string::npos);
    }
    want_body += event;
    // Pushed only after the checks, because it allows the tool to send the next event.
    release_.Push(true);
  }
  HttpAnswer a = client.ReadAll(kWait);
  // The response comes last and as an event like the others. Its "progress":true is the tool's own
  // report that it could send progress.
  want_body +=
      "event: message\n"
      R"(data: {"jsonrpc":"2.0","id":"c-1","result":{"content":[{"type":"text","text":"{\"counted\":3,\"progress\":true}"}],"structuredContent":{"counted":3,"progress":true}}})"
      "\n\n";
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "text/event-stream");
  // The length is unknown when the headers go out, so the body is sent in chunks.
  EXPECT_EQ(a.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(a.body, want_body);
}

TEST_F(HttpTest, NoProgressWithoutAStream) {
  // Both releases are queued before the call, since PostOnce blocks until the answer is complete
  // and could not push them in between. Without them each of the two steps would wait for the full
  // time limit.
  for (int i = 0; i < 2; ++i) release_.Push(true);
  HttpAnswer a = PostOnce(
      addr_,
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"count","arguments":{"steps":2},"_meta":{"progressToken":5}}})",
      kJson);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  // The request carries a progress token, yet the tool reports "progress":false, because the
  // transport passes no sink when the client did not ask for a stream.
  EXPECT_EQ(a.body,
            R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"counted\":2,\"progress\":false}"}],"structuredContent":{"counted":2,"progress":false}}})");
}

TEST_F(HttpTest, AClientThatLeavesEndsTheToolsContext) {
  // Both answer forms are tried, because the stream has already sent its headers when the client
  // leaves and the plain answer has sent nothing.
  for (const char* headers : {kJson, kStream}) {
    SCOPED_TRACE(headers);
    RawClient client(addr_);
    ASSERT_TRUE(client.connected());
    client.Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})",
                headers);
    // The tool must be running before the client closes; otherwise the test could pass or fail on
    // a request that never reached the tool.
    ASSERT_TRUE(started_.Pop(kWait).has_value());
    client.Close();
    auto why = ended_.Pop(kWait);
    ASSERT_TRUE(why.has_value());
    // The text shows that the context was cancelled, not that a deadline ran out.
    EXPECT_EQ(*why, "context canceled");
  }
}

// Calls the handler directly on the test thread with a Recorder in place of a socket, which shows
// that it needs nothing beyond the request and writer it is given.
TEST_F(HttpTest, InProcessCallsGetPlainJson) {
  auto r = http::Request::Make("POST", "/mcp");
  ASSERT_TRUE(r.has_value());
  r->MutableHeaders().Set("Content-Type", "application/json");
  r->SetBody(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
  http::Recorder rec;
  handler_(rec, *r);
  EXPECT_EQ(rec.status(), 200);
  // No flush may happen on the plain path; EventStream::Open would already have caused one.
  EXPECT_EQ(rec.flushes(), 0);
  EXPECT_EQ(rec.headers().Get("Content-Type"), "application/json");
  // Parses the body and looks at one value, so this test does not depend on the exact layout of
  // the JSON, which the tests above pin down.
  auto body = base::JsonParse(rec.body());
  ASSERT_TRUE(body.has_value()) << rec.body();
  EXPECT_EQ((*body)["result"]["structuredContent"]["text"], "hi");
}

}  // namespace
}  // namespace tarno::mcp
