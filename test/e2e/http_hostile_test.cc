// Black-box test of tarno-server's HTTP listener against hostile and malformed requests:
// oversized and malformed heads, bodies and chunked encodings sent over raw TCP to the real
// program. Each must get its refusal (or a plain close where no answer is possible), with
// the security headers on every answer, and the same process must go on answering /livez.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/wait_testutil.h"
#include "test/e2e/fleet.h"
#include "test/e2e/http.h"
#include "test/e2e/process.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWithin = 20s;  // upper bound for an answer that should come at once

const std::string kHead = "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";

std::string Post(const std::string& fields) {
  return "POST /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + fields + "\r\n";
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string name;
  std::string request;
  bool half_close = false;  // the client ends its side after the request
  // The whole status line of the one answer; "" when the server can only close.
  std::string status_line;
  std::string body;  // the answer's body
};

std::vector<Case> Cases() {
  const std::string k431 = "HTTP/1.1 431 Request Header Fields Too Large";
  const std::string k400 = "HTTP/1.1 400 Bad Request";
  const std::string k413 = "HTTP/1.1 413 Payload Too Large";
  const std::string kOK = "HTTP/1.1 200 OK";
  const std::string too_large = "request header fields too large\n";
  const std::string bad = "bad request\n";
  const std::string body_too_large = "request body too large\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  return {
      // Heads: a field over the parser's own 64 KiB limit, and the whole head over 1 MiB.
      {"header value of 65534 bytes", kHead + "X-Big: " + std::string(65534, 'v') + "\r\n\r\n",
       false, k431, too_large},
      {"header value of 65533 bytes (the most a field holds)",
       kHead + "X-Big: " + std::string(65533, 'v') + "\r\n\r\n", false, kOK, "ok\n"},
      {"header name of 70000 bytes", kHead + std::string(70000, 'N') + ": v\r\n\r\n", false, k431,
       too_large},
      {"cookie of 70000 bytes", kHead + "Cookie: s=" + std::string(70000, 'c') + "\r\n\r\n", false,
       k431, too_large},
      {"too many headers (2.2 MB)", kHead + Repeat("X-Many: v\r\n", 200000) + "\r\n", false, k431,
       too_large},
      {"many headers within the limit", kHead + Repeat("X-Many: v\r\n", 20000) + "\r\n", false,
       kOK, "ok\n"},
      {"request target of 1.2 MB",
       "GET /livez?q=" + std::string(1200000, 'q') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false,
       k431, too_large},
      {"request target of 100 kB",
       "GET /livez?q=" + std::string(100000, 'q') +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       false, kOK, "ok\n"},
      {"trailer field of 70000 bytes",
       Post(chunked) + "1\r\na\r\n0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n", false,
       k431, too_large},
      // Malformed heads.
      {"invalid method", "G@T /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, k400, bad},
      {"HTTP/0.9 request line", "GET /livez\r\n\r\n", false, k400, bad},
      // Beast refuses any version but 1.0 and 1.1 as malformed.
      {"unknown HTTP version", "GET /livez HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n", false, k400,
       bad},
      {"no Host", "GET /livez HTTP/1.1\r\n\r\n", false, k400, "missing or repeated Host header\n"},
      {"NUL in a header value", kHead + "X-Nul: a" + std::string(1, '\0') + "b\r\n\r\n", false,
       k400, bad},
      {"NUL in the target",
       "GET /li" + std::string(1, '\0') + "vez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, k400,
       bad},
      {"malformed escape in the path", "GET /livez%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false,
       k400, bad},
      {"head cut short", "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ", true, "", ""},
      // Body lengths.
      {"bad Content-Length", Post("Content-Length: abc\r\n"), false, k400, bad},
      {"negative Content-Length", Post("Content-Length: -1\r\n"), false, k400, bad},
      {"two different Content-Lengths", Post("Content-Length: 1\r\nContent-Length: 2\r\n") + "ab",
       false, k400, bad},
      {"Content-Length and Transfer-Encoding", Post("Content-Length: 3\r\n" + chunked) + "0\r\n\r\n",
       false, k400, bad},
      {"transfer coding not ending in chunked",
       Post("Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\nGET /livez HTTP/1.1\r\n\r\n", false,
       k400, bad},
      {"body larger than the limit", Post("Content-Length: 9437184\r\n"), false, k413,
       body_too_large},
      // Chunked bodies.
      {"bad chunk size", Post(chunked) + "zz\r\nhello\r\n0\r\n\r\n", false, k400, bad},
      {"chunk size overflowing 64 bits", Post(chunked) + "1ffffffffffffffff\r\nx\r\n0\r\n\r\n",
       false, k400, bad},
      {"chunk larger than the limit", Post(chunked) + "ffffffffffffffff\r\nx\r\n0\r\n\r\n", false,
       k413, body_too_large},
      {"chunks adding up to more than the limit",
       Post(chunked) + Repeat("100000\r\n" + std::string(0x100000, 'b') + "\r\n", 9) + "0\r\n\r\n",
       false, k413, body_too_large},
      {"endless chunk extension", Post(chunked) + "1;" + std::string(2 << 20, 'e'), false, k400,
       bad},
      {"chunked body cut short", Post(chunked) + "10\r\nonly a part", true, "", ""},
      {"chunked body that never ends", Post(chunked) + "5\r\nhello\r\n", true, "", ""},
      // After a refusal nothing more is read from the connection.
      {"good request pipelined after a bad one",
       "BAD REQUEST LINE\r\n\r\n" + kHead + "\r\n", false, k400, bad},
      {"good request pipelined after an oversized one",
       kHead + "X-Big: " + std::string(70000, 'v') + "\r\n\r\n" + kHead + "\r\n", false, k431,
       too_large},
  };
}

class HostileHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("tarno-e2e-hostile-");
    http_port_ = FreePort();
    int quic_port = FreePort(true);
    std::string http = "127.0.0.1:" + std::to_string(http_port_);
    std::string quic = "127.0.0.1:" + std::to_string(quic_port);
    std::string path = (dir_ / "server.json").string();
    std::ofstream(path) << ServerConfig(http, quic, (dir_ / "tarno.db").string());
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", path});
    ASSERT_TRUE(server_->WaitForLine("INFO http listening", kWithin)) << server_->Stderr();
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // /livez answers 200 "ok" from the process this test started.
  void ExpectAlive(const std::string& after) {
    ASSERT_FALSE(server_->Wait(0ms)) << "the server exited after: " << after << "\n"
                                     << server_->Stderr();
    auto r = HttpRequest(http_port_, "GET", "/livez");
    ASSERT_TRUE(r) << "no answer to /livez after: " << after;
    EXPECT_EQ(r->status, 200) << after;
    EXPECT_EQ(r->body, "ok\n") << after;
  }

  fs::path dir_;
  int http_port_ = 0;
  std::unique_ptr<Process> server_;
};

void ExpectSecurityHeaders(const HttpResponse& r, const std::string& what) {
  EXPECT_NE(r.Header("content-security-policy").find("default-src 'self'"), std::string::npos)
      << what;
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.Header("x-frame-options"), "DENY") << what;
  EXPECT_EQ(r.Header("referrer-policy"), "strict-origin-when-cross-origin") << what;
}

TEST_F(HostileHTTPTest, RefusesHostileRequestsAndKeepsServing) {
  // The listener may need a moment after its log line.
  std::optional<HttpResponse> first;
  base::testutil::WaitUntil(
      [&] { return (first = HttpRequest(http_port_, "GET", "/livez")).has_value(); }, 5s, 50ms);
  ASSERT_TRUE(first) << server_->Stderr();

  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto got = RawExchange(http_port_, c.request, c.half_close, kWithin);
    ASSERT_TRUE(got) << "cannot connect";
    EXPECT_TRUE(got->closed) << "the server kept the connection open";
    std::string rest;
    auto answers = ParseResponses(got->bytes, &rest);
    EXPECT_EQ(rest, "") << "bytes after the answers";
    if (c.status_line.empty()) {
      EXPECT_TRUE(answers.empty()) << answers.front().status_line;
    } else {
      ASSERT_EQ(answers.size(), 1u) << got->bytes.substr(0, 300);
      const HttpResponse& a = answers.front();
      EXPECT_EQ(a.status_line, c.status_line);
      EXPECT_EQ(a.body, c.body);
      ExpectSecurityHeaders(a, c.name);
      EXPECT_EQ(a.Header("connection"), "close");
      if (a.status >= 400) {
        EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
      }
    }
    ExpectAlive(c.name);
    if (HasFatalFailure()) return;
  }

  // Every refusal above came from reading the request, not from a fault caught on the way.
  EXPECT_EQ(server_->Stderr().find(" ERROR "), std::string::npos) << server_->Stderr();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(kWithin), 0) << server_->Stderr();
}

}  // namespace
}  // namespace tarno::e2e
