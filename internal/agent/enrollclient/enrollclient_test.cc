/*
 * Runs Client against EnrollServer, a real HTTP server on the loopback address, and checks the
 * bytes sent and the error texts returned. A test sets the behaviour with Answer or Hang before it
 * calls Enroll, because the server looks it up when a request arrives. The last test needs no live
 * server: it uses other URL schemes and a port that has been closed.
 */
#include "internal/agent/enrollclient/enrollclient.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/enrollclient/fixture_testutil.h"

namespace tarno::agent::enrollclient {
namespace {

using namespace std::chrono_literals;
using testutil::EnrollServer;

// Without an argument the optional stays empty, which leaves bridge_cidr out of the body.
Request Req(std::optional<std::string> cidr = std::nullopt) {
  return Request{"tok123", "host-a", "linux", "amd64", "cloudhv", std::move(cidr)};
}

TEST(Enroll, SendsTheRequestAndReadsTheAnswer) {
  EnrollServer srv;
  // The upper-case HOST_ID shows that keys match without regard to case; the two extra members,
  // one of them an array, must be ignored.
  srv.Answer(201, R"({"bridge_cidr":"10.77.3.0/24","credential":"c.1.2.ff","HOST_ID":"h1",)"
                  R"("server_cert_sha256":"ab","other":[1,2]})",
             "application/json");
  auto resp = Client::New(srv.URL()).Enroll(base::Context::Background(), Req());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->HostID, "h1");
  EXPECT_EQ(resp->Credential, "c.1.2.ff");
  EXPECT_EQ(resp->BridgeCIDR, "10.77.3.0/24");

  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/enroll");
  // The server stores header names in lower case, hence this key.
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"token":"tok123","name":"host-a","os":"linux","arch":"amd64","provisioner":"cloudhv"})");

  // The server keeps its answer and its list of requests between calls, so this second call is
  // found at index 1.
  ASSERT_TRUE(Client::New(srv.URL()).Enroll(base::Context::Background(), Req("10.9.0.0/24")));
  EXPECT_EQ(srv.Requests()[1].body,
            R"({"token":"tok123","name":"host-a","os":"linux","arch":"amd64","provisioner":"cloudhv",)"
            R"("bridge_cidr":"10.9.0.0/24"})");
}

TEST(Enroll, Refusals) {
  EnrollServer srv;
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: ErrTokenRejected
  } cases[] = {
      {403, "forbidden\n", ""},
      {429, "rate limited\n", "enroll failed (HTTP 429): rate limited\n"},
      {400, "bad request\n", "enroll failed (HTTP 400): bad request\n"},
      {200, "{}", "enroll failed (HTTP 200): {}"},
  };
  // The case with status 200 and a valid JSON object still fails, since only 201 means enrolled.
  for (const auto& c : cases) {
    srv.Answer(c.status, c.body);
    auto resp = Client::New(srv.URL()).Enroll(base::Context::Background(), Req());
    ASSERT_FALSE(resp) << c.status;
    if (c.want.empty()) {
      EXPECT_TRUE(base::Is(resp.error(), ErrTokenRejected));
      EXPECT_EQ(resp.error().Text(), "enroll token rejected: already used or expired");
    } else {
      EXPECT_EQ(resp.error().Text(), c.want);
    }
  }
}

TEST(Enroll, UnparsableSuccessNeverQuotesTheBody) {
  EnrollServer srv;
  // Three ways to fail the decoding: text that is not JSON, a field of the wrong type, and a top
  // level that is no object.
  for (std::string body : {"secret-credential-not-json", R"({"credential": 5})", "[1]"}) {
    srv.Answer(201, body);
    auto resp = Client::New(srv.URL()).Enroll(base::Context::Background(), Req());
    ASSERT_FALSE(resp) << body;
    EXPECT_TRUE(resp.error().Text().starts_with("parse enroll response: ")) << resp.error().Text();
    EXPECT_EQ(resp.error().Text().find("secret"), std::string::npos);
  }
}

TEST(Enroll, AnswerSizeIsBounded) {
  EnrollServer srv;
  // 200000 bytes exceed the default max_body of 64 * 1024 = 65536.
  srv.Answer(201, std::string(200000, 'x'));
  auto resp = Client::New(srv.URL()).Enroll(base::Context::Background(), Req());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "read enroll response: answer larger than 65536 bytes");
}

TEST(Enroll, TimeOutAndCancellationEndTheCall) {
  EnrollServer srv;
  srv.Hang();
  Options opts;
  // Replaces the default of 30 seconds to keep the test short.
  opts.timeout = 300ms;
  auto resp = Client::New(srv.URL(), opts).Enroll(base::Context::Background(), Req());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("enroll request: ")) << resp.error().Text();

  auto ctx = base::Context::Background().WithCancel();
  // Cancels while the call is waiting, long before the default time-out. Declared after `ctx`, the
  // thread is joined before `ctx` is destroyed.
  std::jthread canceler([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  // The server's only thread is still held by the first request, so this connection stays in the
  // listen backlog and gets no answer either.
  resp = Client::New(srv.URL()).Enroll(ctx, Req());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "enroll request: context canceled");
}

TEST(Enroll, OnlyHTTPReachesTheNetwork) {
  // The "#" turns the path that Enroll appends into a fragment, so the first URL would still name
  // the file if its scheme were accepted.
  for (std::string base : {"file:///etc/passwd#", "ftp://127.0.0.1:1", "gopher://127.0.0.1:1"}) {
    auto resp = Client::New(base).Enroll(base::Context::Background(), Req());
    ASSERT_FALSE(resp) << base;
    EXPECT_TRUE(resp.error().Text().starts_with("enroll request: ")) << resp.error().Text();
  }
  // Nothing listens on this port: a transport failure.
  std::string url;
  {
    // Leaving the block destroys the server and closes its socket, so the copied URL names a port
    // that was in use a moment ago.
    EnrollServer gone;
    url = gone.URL();
  }
  auto resp = Client::New(url).Enroll(base::Context::Background(), Req());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("enroll request: ")) << resp.error().Text();
}

}  // namespace
}  // namespace tarno::agent::enrollclient
