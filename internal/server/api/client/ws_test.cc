// The libcurl transport's WebSocket (Beast) against our own HTTP server on loopback: the
// byte stream over binary messages, a refused upgrade, and the opening bounded by the
// caller's context.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/api/client/client.h"
#include "internal/server/httpserver/server.h"

namespace tarno::server::api::client {
namespace {

using namespace std::chrono_literals;

class WSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httpserver::Options o;
    // Port 0 lets the system pick a free port; URL() takes the bound one from Addr(), so it is of
    // use only after Listen.
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<httpserver::Server>(
        o, [](httpserver::ResponseWriter& w, const httpserver::Request& r) {
          if (r.Path() != "/echo") return httpserver::WriteError(w, 404, "not found");
          auto ws = w.AcceptWebSocket(r);
          if (!ws) return;
          // Echoes each message's payload, then sends the query as one more message.
          for (;;) {
            auto m = (*ws)->Read(r.Ctx());
            // A failed read, such as after the client's close, is what ends the echo loop.
            if (!m) return;
            if (m->data == "query") {
              (void)(*ws)->Write(r.Ctx(), r.RawQuery());
            } else {
              (void)(*ws)->Write(r.Ctx(), m->data);
            }
          }
        });
    ASSERT_TRUE(server_->Listen());
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // Close comes first so that Serve can return; join would otherwise wait for it without end.
    server_->Close();
    serve_.join();
  }
  std::string URL(const std::string& target) const { return "ws://" + server_->Addr() + target; }

  std::unique_ptr<httpserver::Server> server_;
  std::thread serve_;
};

std::string ReadN(ByteStream& s, size_t n) {
  std::string got;
  char buf[3];  // smaller than a message: payloads are handed out in pieces
  while (got.size() < n) {
    auto k = s.Read(buf);
    // A failed read returns what came so far, so the caller's comparison shows the shortfall.
    if (!k) break;
    got.append(buf, *k);
  }
  return got;
}

TEST_F(WSTest, BinaryMessagesAreAByteStream) {
  auto s = CurlTransport()->DialWebSocket(base::Context::Background(), URL("/echo?ticket=a+b%26"));
  ASSERT_TRUE(s) << s.error().Text();
  std::string every;
  // Every byte value once, NUL and bytes that are not valid UTF-8 included, so a text message or a
  // C string on the way would spoil the echo.
  for (int i = 0; i < 256; i++) every += static_cast<char>(i);
  ASSERT_TRUE((*s)->Write(every));
  ASSERT_TRUE((*s)->Write("xyz"));
  // 256 + 3 = 259 bytes. With the 3-byte buffer the first echo takes 85 full reads and one of a
  // single byte, since a read does not reach into the next message.
  EXPECT_EQ(ReadN(**s, 259), every + "xyz");
  ASSERT_TRUE((*s)->Write("query"));
  // The 13 characters come back undecoded: "+" and "%26" must reach the server as written.
  EXPECT_EQ(ReadN(**s, 13), "ticket=a+b%26");
  (*s)->Close();
  char buf[4];
  // Both echoes were read in full, so no leftover payload can satisfy this read.
  EXPECT_FALSE((*s)->Read(buf));
}

TEST_F(WSTest, ARefusedUpgradeFailsAtOnce) {
  const auto ctx = base::Context::Background().WithTimeout(20s);
  auto s = CurlTransport()->DialWebSocket(ctx, URL("/elsewhere"));
  ASSERT_FALSE(s);
  // The deadline is only a yardstick: if it has not passed, the 404 itself ended the handshake.
  EXPECT_FALSE(ctx.Done()) << "the refusal waited for the deadline: " << s.error().Text();
}

TEST(WSDial, BadURLsAndACancelledOpening) {
  // A wrong scheme, an empty host and user information before the host.
  for (const char* url : {"http://127.0.0.1/", "ws://", "ws://user@h/"}) {
    EXPECT_FALSE(CurlTransport()->DialWebSocket(base::Context::Background(), url)) << url;
  }
  const base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto s = CurlTransport()->DialWebSocket(ctx, "ws://127.0.0.1:1/");
  ASSERT_FALSE(s);
  // The context ended before the dial, so the error must be the cancellation and not a refused
  // connection.
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace tarno::server::api::client
