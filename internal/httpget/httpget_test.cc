// The client against a real HTTP server on loopback (testserver_testutil.h).
#include "internal/httpget/httpget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/httpget/testserver_testutil.h"

namespace tarno::httpget {
namespace {

using namespace std::chrono_literals;
using testutil::Reply;
using testutil::TestServer;

// Records what Stream hands over; may refuse the head or a write.
class Recorder final : public Sink {
 public:
  base::Status Start(const Head& head) override {
    ++starts;
    this->head = head;
    if (refuse_status != 0 && head.status == refuse_status) return base::Failf("refused {}", head.status);
    return {};
  }
  base::Status Write(std::string_view data) override {
    body.append(data);
    if (fail_after > 0 && body.size() >= fail_after) return base::Fail("disk full");
    return {};
  }
  int starts = 0;
  Head head;
  std::string body;
  long refuse_status = 0;
  size_t fail_after = 0;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = 30s;
  r.max_body = 64 << 20;
  return r;
}

TEST(Stream, DeliversTheBodyWithOrWithoutALength) {
  TestServer srv;
  const std::string body = Pattern(3 << 20);
  Reply with = Reply::Body(200, body);
  Reply without = with;
  without.content_length = false;
  Reply throttled = with;
  throttled.throttle_bytes = 256 << 10;
  throttled.throttle_pause = 1ms;
  srv.Route("/with", with);
  srv.Route("/without", without);
  srv.Route("/throttled", throttled);
  struct Case {
    const char* path;
    int64_t announced;
  } cases[] = {{"/with", int64_t(body.size())}, {"/without", -1}, {"/throttled", int64_t(body.size())}};
  for (const Case& c : cases) {
    Recorder rec;
    auto head = Stream(base::Context::Background(), Get(srv.URL(c.path)), rec);
    ASSERT_TRUE(head) << c.path << ": " << head.error().Text();
    EXPECT_EQ(head->status, 200) << c.path;
    EXPECT_EQ(head->content_length, c.announced) << c.path;
    EXPECT_EQ(rec.starts, 1) << c.path;
    EXPECT_EQ(rec.head.content_length, c.announced) << c.path;
    EXPECT_TRUE(rec.body == body) << c.path << ": " << rec.body.size() << " bytes";
  }
}

TEST(Stream, AnyStatusIsAnAnswerForTheSinkToJudge) {
  TestServer srv;
  srv.Route("/partial", Reply::Body(206, "part"));
  srv.Route("/empty", Reply::Body(204, ""));
  for (auto [path, status, body] : {std::tuple{"/missing", 404L, "not found\n"},
                                    std::tuple{"/partial", 206L, "part"},
                                    std::tuple{"/empty", 204L, ""}}) {
    Recorder rec;
    auto head = Stream(base::Context::Background(), Get(srv.URL(path)), rec);
    ASSERT_TRUE(head) << head.error().Text();
    EXPECT_EQ(rec.starts, 1) << path;
    EXPECT_EQ(rec.head.status, status) << path;
    EXPECT_EQ(rec.body, body) << path;
  }
  // A refusal in Start stops the transfer and comes back unchanged.
  Recorder rec;
  rec.refuse_status = 404;
  auto head = Stream(base::Context::Background(), Get(srv.URL("/missing")), rec);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Text(), "refused 404");
  EXPECT_EQ(rec.body, "");
}

TEST(Stream, SinkWriteErrorStopsTheTransfer) {
  TestServer srv;
  srv.Route("/big", Reply::Body(200, Pattern(8 << 20)));
  Recorder rec;
  rec.fail_after = 1;
  auto head = Stream(base::Context::Background(), Get(srv.URL("/big")), rec);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Text(), "disk full");
  EXPECT_LT(rec.body.size(), size_t{8 << 20});
}

TEST(Stream, FollowsRedirectsAndHandsOnOnlyTheLastBody) {
  TestServer srv;
  srv.Route("/file", Reply::Body(200, "payload"));
  srv.Route("/hop1", Reply::Redirect("/hop2", 301));
  srv.Route("/hop2", Reply::Redirect(srv.URL("/file"), 307));
  Recorder rec;
  auto head = Stream(base::Context::Background(), Get(srv.URL("/hop1")), rec);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(rec.starts, 1);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(rec.body, "payload");
  EXPECT_FALSE(FindHeader(head->headers, "location"));  // the last answer's headers only
  EXPECT_EQ(srv.Requests("/file"), 1);

  // Without following, the redirect itself is the answer.
  Request once = Get(srv.URL("/hop1"));
  once.max_redirects = 0;
  Recorder rec0;
  head = Stream(base::Context::Background(), once, rec0);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->status, 301);
  EXPECT_EQ(FindHeader(head->headers, "LOCATION").value_or(""), "/hop2");
  EXPECT_EQ(rec0.body, "moved\n");
}

TEST(Stream, StopsAfterTenRedirects) {
  TestServer srv;
  for (int i = 0; i < 12; ++i) srv.Route(fmt::format("/r{}", i), Reply::Redirect(fmt::format("/r{}", i + 1)));
  srv.Route("/r12", Reply::Body(200, "end"));
  Recorder rec;
  auto head = Stream(base::Context::Background(), Get(srv.URL("/r2")), rec);  // 10 hops
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(rec.body, "end");
  Recorder rec2;
  head = Stream(base::Context::Background(), Get(srv.URL("/r1")), rec2);  // 11 hops
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().Text().find("redirects"), std::string::npos) << head.error().Text();
  EXPECT_EQ(rec2.starts, 0);
}

TEST(Stream, SpeaksOnlyHTTPAndHTTPS) {
  TestServer srv;
  srv.Route("/to-file", Reply::Redirect("file:///etc/passwd"));
  srv.Route("/to-ftp", Reply::Redirect("ftp://127.0.0.1/x"));
  srv.Route("/to-gopher", Reply::Redirect("gopher://127.0.0.1/"));
  std::vector<std::string> urls = {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/",
                                   "dict://127.0.0.1/", srv.URL("/to-file"), srv.URL("/to-ftp"),
                                   srv.URL("/to-gopher")};
  for (const std::string& url : urls) {
    Recorder rec;
    auto head = Stream(base::Context::Background(), Get(url), rec);
    ASSERT_FALSE(head) << url;
    EXPECT_FALSE(base::Is(head.error(), ErrInvalidURL)) << url;
    EXPECT_NE(head.error().Text().find("not supported"), std::string::npos) << head.error().Text();
    EXPECT_EQ(rec.starts, 0) << url;
    EXPECT_EQ(rec.body, "") << url;
  }
}

TEST(Stream, ChecksTLSCertificatesAgainstTheSystemsRoots) {
  TestServer srv(TestServer::Options{.tls = true});
  srv.Route("/secret", Reply::Body(200, "should not arrive"));
  ASSERT_TRUE(srv.URL("/").starts_with("https://127.0.0.1:"));
  Recorder rec;
  auto head = Stream(base::Context::Background(), Get(srv.URL("/secret")), rec);
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().Text().find("certificate"), std::string::npos) << head.error().Text();
  EXPECT_EQ(rec.starts, 0);
  EXPECT_EQ(srv.Requests(), 0);  // refused during the handshake: no request was sent
}

TEST(Stream, InvalidURLs) {
  for (const char* url : {"http://exa mple.com/", "://nothing", ""}) {
    Recorder rec;
    auto head = Stream(base::Context::Background(), Get(url), rec);
    ASSERT_FALSE(head) << url;
    EXPECT_TRUE(base::Is(head.error(), ErrInvalidURL)) << head.error().Text();
    EXPECT_TRUE(head.error().Text().starts_with("invalid request URL: ")) << head.error().Text();
  }
}

TEST(Stream, ABodyShorterThanItsLengthIsAnError) {
  TestServer srv;
  Reply cut = Reply::Body(200, Pattern(1 << 20));
  cut.cut_after = 1000;
  srv.Route("/cut", cut);
  Recorder rec;
  auto head = Stream(base::Context::Background(), Get(srv.URL("/cut")), rec);
  ASSERT_FALSE(head);
  EXPECT_TRUE(base::Is(head.error(), ErrBodyCut)) << head.error().Text();
  EXPECT_EQ(rec.body.size(), 1000u);
}

TEST(Stream, CapsTheBody) {
  TestServer srv;
  const std::string body = Pattern(100000);
  Reply announced = Reply::Body(200, body);
  Reply unannounced = announced;
  unannounced.content_length = false;
  srv.Route("/announced", announced);
  srv.Route("/unannounced", unannounced);
  for (const char* path : {"/announced", "/unannounced"}) {
    Request req = Get(srv.URL(path));
    req.max_body = 65536;
    Recorder rec;
    auto head = Stream(base::Context::Background(), req, rec);
    ASSERT_FALSE(head) << path;
    EXPECT_TRUE(base::Is(head.error(), ErrBodyTooLarge)) << head.error().Text();
    EXPECT_EQ(head.error().Text(), "response body larger than 65536 bytes");
    EXPECT_LE(rec.body.size(), 65536u);

    req.truncate = true;
    auto reply = Do(base::Context::Background(), req);
    ASSERT_TRUE(reply) << path << ": " << reply.error().Text();
    EXPECT_TRUE(reply->head.truncated);
    EXPECT_EQ(reply->body, body.substr(0, 65536));

    req.max_body = body.size();  // exactly the length fits
    reply = Do(base::Context::Background(), req);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_FALSE(reply->head.truncated);
    EXPECT_EQ(reply->body, body);
  }
}

TEST(Stream, ContextEndAbortsAStalledTransferAtOnce) {
  TestServer srv;
  Reply stall = Reply::Body(200, Pattern(1 << 20));
  stall.stall_after = 4096;
  srv.Route("/stall", stall);
  auto ctx = base::Context::Background().WithCancel();
  std::jthread canceller([&] {
    if (srv.WaitSent("/stall", 4096)) ctx.Cancel();
  });
  Request req = Get(srv.URL("/stall"));
  req.timeout = 600s;
  Recorder rec;
  const auto t0 = std::chrono::steady_clock::now();
  auto head = Stream(ctx, req, rec);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Text(), "context canceled");
  EXPECT_TRUE(base::Is(head.error(), base::ErrCanceled));
  // Far below the one-second tick a progress callback alone would need.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

  // An ended context sends nothing.
  const int before = srv.Requests();
  head = Stream(ctx, req, rec);
  ASSERT_FALSE(head);
  EXPECT_TRUE(base::Is(head.error(), base::ErrCanceled));
  EXPECT_EQ(srv.Requests(), before);
}

TEST(Stream, TheTimeOutCoversTheBody) {
  TestServer srv;
  Reply stall = Reply::Body(200, Pattern(1 << 20));
  stall.stall_after = 10;
  srv.Route("/stall", stall);
  Request req = Get(srv.URL("/stall"));
  req.timeout = 300ms;
  Recorder rec;
  auto head = Stream(base::Context::Background(), req, rec);
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().Text().find("timed out"), std::string::npos) << head.error().Text();
  EXPECT_TRUE(base::Is(head.error(), ErrBodyCut));
}

TEST(Stream, ConnectionRefusedIsTheTransportsError) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  Recorder rec;
  auto head = Stream(base::Context::Background(),
                     Get(fmt::format("http://127.0.0.1:{}/", ntohs(addr.sin_port))), rec);
  ASSERT_FALSE(head);
  EXPECT_FALSE(base::Is(head.error(), ErrBodyCut));
  EXPECT_NE(head.error().Text().find("onnect"), std::string::npos) << head.error().Text();
}

TEST(Do, PostsAFormWithBasicAuthAndReadsTheAnswer) {
  TestServer srv;
  Reply token = Reply::Body(200, R"({"access_token":"t"})");
  token.headers.emplace_back("Content-Type", "application/json");
  token.headers.emplace_back("Cache-Control", "no-store");
  srv.Route("/token", token);
  Request req;
  req.method = "POST";
  req.url = srv.URL("/token");
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Authorization", BasicAuth("client id", "s3:cr=t")}};
  req.body = FormEncode({{"grant_type", "authorization_code"}, {"code", "a b/c&d"}});
  auto reply = Do(base::Context::Background(), req);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->head.status, 200);
  EXPECT_EQ(reply->body, R"({"access_token":"t"})");
  EXPECT_EQ(FindHeader(reply->head.headers, "content-type").value_or(""), "application/json");
  EXPECT_EQ(FindHeader(reply->head.headers, "Cache-Control").value_or(""), "no-store");

  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "grant_type=authorization_code&code=a+b%2Fc%26d");
  EXPECT_EQ(seen[0].headers["authorization"], "Basic Y2xpZW50IGlkOnMzOmNyPXQ=");
  EXPECT_EQ(seen[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
  EXPECT_EQ(seen[0].headers.count("accept-encoding"), 0u);
}

TEST(Do, RefusesOtherMethods) {
  for (const char* method : {"CONNECT", "TRACE", "get"}) {
    Request req;
    req.method = method;
    req.url = "http://127.0.0.1:1/";
    auto reply = Do(base::Context::Background(), req);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Text(), fmt::format("build request: unsupported method {}", method));
  }
}

TEST(Do, SendsPutPatchAndDeleteWithTheirBodies) {
  TestServer srv;
  srv.Route("/x", Reply::Body(204, ""));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PUT", R"({"a":1})"}, {"PATCH", R"({"b":2})"}, {"DELETE", ""}};
  for (const auto& [method, body] : cases) {
    Request req;
    req.method = method;
    req.url = srv.URL("/x");
    req.body = body;
    auto reply = Do(base::Context::Background(), req);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->head.status, 204);
  }
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].first);
    EXPECT_EQ(seen[i].body, cases[i].second);
    EXPECT_EQ(seen[i].headers.count("expect"), 0u);
  }
}

TEST(Encoding, FormAndBasic) {
  EXPECT_EQ(FormEncode({}), "");
  EXPECT_EQ(FormEncode({{"a", ""}, {"k~-._", "é ü+"}}), "a=&k~-._=%C3%A9+%C3%BC%2B");
  EXPECT_EQ(BasicAuth("", ""), "Basic Og==");
  EXPECT_EQ(BasicAuth("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
}  // namespace tarno::httpget
