// The HTTP path against a small HTTP server of the test's own on 127.0.0.1.
#include "internal/server/release/http_fetcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/server/release/release.h"

namespace tarno::server::release {
namespace {

using namespace std::chrono_literals;

// Answers each connection's first request from a table of raw responses by path, then
// closes it. A path that is not in the table gets no answer: the connection is held until
// the client gives up.
class TinyServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns.
  explicit TinyServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // The order matters: the acceptor is stopped first so that no new connection or handler appears,
  // then the open connections are shut down, and then their handlers are joined.
  ~TinyServer() {
    // Wakes the acceptor blocked in accept4, which then fails and ends AcceptLoop.
    shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lk(mu_);
      // Unblocks a handler that is holding an unanswered connection in recv.
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, since Serve needs mu_ to record its request.
    for (auto& t : handlers_) t.join();
    close(listen_fd_);
  }

  std::string URL(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // Blocks until a request for `path` has arrived (at most 10 s).
  bool WaitForRequest(const std::string& path) {
    std::unique_lock lk(mu_);
    // The predicate also accepts a request that came before this call; false means that the 10 s
    // ran out.
    return cv_.wait_for(lk, 10s, [&] { return seen_.count(path) > 0; });
  }

  int Port() const { return port_; }

  int Requests(const std::string& path) {
    std::lock_guard lk(mu_);
    return static_cast<int>(seen_.count(path));
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      conns_.push_back(fd);
      handlers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string req;
    char buf[4096];
    // The header may arrive in pieces, so the whole text is searched again after each read for the
    // blank line that ends it.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // "GET /path HTTP/1.1"
    size_t sp1 = req.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
    // For "GET /moved HTTP/1.1" the spaces are at 3 and 10, giving substr(4, 6), which is
    // "/moved". A malformed line gives an empty path, which the fixture's table does not hold.
    std::string path = sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lk(mu_);
      // Recorded before any answer is sent, so a test can act while the client is still waiting.
      seen_.insert(path);
      cv_.notify_all();
    }
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }  // hold the connection until the client leaves
    } else {
      std::string_view out = it->second;
      while (!out.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would kill the test process.
        ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the client stopped reading
        out.remove_prefix(static_cast<size_t>(n));
      }
    }
    close(fd);
  }

  const std::map<std::string, std::string> routes_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards conns_ and seen_. The destructor walks handlers_ without it, but only after the
  // acceptor, which adds to that list, has been joined.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::vector<std::thread> handlers_;
  // A multiset, so that repeated requests for one path are counted.
  std::multiset<std::string> seen_;
};

// Each header line in extra must bring its own CRLF, because the blank line that ends the header
// follows it directly.
std::string Reply(int status, const std::string& body, const std::string& extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                     status, body.size(), extra, body);
}

std::string Redirect(const std::string& location) {
  return Reply(302, "", "Location: " + location + "\r\n");
}

const std::string kManifest = R"({"version":"v0.0.9","artifacts":{}})";

std::string BigManifest() {
  // The padding is 2,097,152 bytes, twice MaxManifestBytes, so the cap falls inside the string and
  // leaves the JSON unfinished.
  return R"({"version":"v1.0.0","pad":")" + std::string(2 << 20, 'a') + R"("})";
}

class HTTPFetcherTest : public ::testing::Test {
 protected:
  // "/silent", which several tests request, is left out of the table on purpose: such a request
  // hangs until the client gives up.
  HTTPFetcherTest()
      : server_({{"/manifest", Reply(200, kManifest)},
                 {"/missing", Reply(404, "no such file\n")},
                 {"/moved", Redirect("/manifest")},
                 {"/to-ftp", Redirect("ftp://127.0.0.1/manifest.json")},
                 {"/to-file", Redirect("file:///etc/passwd")},
                 {"/big", Reply(200, BigManifest())}}) {}

  // The null sleep selects the Client's default; these tests call Refresh directly and never wait
  // between fetches.
  Client MakeClient(const std::string& url, std::chrono::milliseconds timeout = 30s) {
    return Client(url, {std::make_unique<HTTPFetcher>(timeout), nullptr});
  }

  TinyServer server_;
};

TEST_F(HTTPFetcherTest, FetchesAManifest) {
  auto c = MakeClient(server_.URL("/manifest"));
  ASSERT_TRUE(c.Refresh(base::Context::Background()));
  ASSERT_NE(c.Latest(), nullptr);
  EXPECT_EQ(c.Latest()->version, "v0.0.9");
}

TEST_F(HTTPFetcherTest, FollowsAnHTTPRedirect) {
  auto c = MakeClient(server_.URL("/moved"));
  auto st = c.Refresh(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(c.Latest()->version, "v0.0.9");
  // Shows that the manifest came from the redirect's target, requested exactly once.
  EXPECT_EQ(server_.Requests("/manifest"), 1);
}

TEST_F(HTTPFetcherTest, RefusesRedirectsToOtherSchemes) {
  for (const char* path : {"/to-ftp", "/to-file"}) {
    auto c = MakeClient(server_.URL(path));
    auto st = c.Refresh(base::Context::Background());
    ASSERT_FALSE(st) << path;
    // The first request is valid, so the refusal counts as a transport failure and carries the
    // fetch prefix.
    EXPECT_TRUE(st.error().Text().starts_with("fetch release manifest: ")) << st.error().Text();
    EXPECT_NE(st.error().Text().find("not supported"), std::string::npos) << st.error().Text();
    EXPECT_EQ(c.Latest(), nullptr);
  }
}

TEST_F(HTTPFetcherTest, RefusesOtherSchemes) {
  HTTPFetcher f(30s);
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    auto r = f.Get(base::Context::Background(), url, 1024);
    ASSERT_FALSE(r) << url;
    // These URLs are well formed; a scheme that is not spoken is a different failure from a URL
    // that cannot be parsed.
    EXPECT_FALSE(base::Is(r.error(), ErrInvalidURL)) << url;
    EXPECT_NE(r.error().Text().find("not supported"), std::string::npos) << r.error().Text();
  }
}

TEST_F(HTTPFetcherTest, ReportsTheStatus) {
  auto c = MakeClient(server_.URL("/missing"));
  auto st = c.Refresh(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "fetch release manifest: HTTP 404");
}

TEST_F(HTTPFetcherTest, StopsReadingAtTheCap) {
  HTTPFetcher f(30s);
  auto r = f.Get(base::Context::Background(), server_.URL("/big"), MaxManifestBytes);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->body.size(), MaxManifestBytes);

  // The cap equals the body's length here: a body that just fits is complete, not truncated.
  auto exact = f.Get(base::Context::Background(), server_.URL("/manifest"), kManifest.size());
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->body, kManifest);
}

TEST_F(HTTPFetcherTest, RefusesAnOversizedManifest) {
  auto c = MakeClient(server_.URL("/big"));
  auto st = c.Refresh(base::Context::Background());
  ASSERT_FALSE(st);
  // The fetch itself succeeds with a truncated body; it is the parser that rejects the unfinished
  // JSON.
  EXPECT_TRUE(st.error().Text().starts_with("decode release manifest: ")) << st.error().Text();
  EXPECT_EQ(c.Latest(), nullptr);
}

TEST_F(HTTPFetcherTest, InvalidURLIsTheRequestBuildersError) {
  for (const char* url : {"http://exa mple.com/", "://nothing", ""}) {
    auto c = MakeClient(url);
    auto st = c.Refresh(base::Context::Background());
    ASSERT_FALSE(st) << url;
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidURL)) << st.error().Text();
    // Refresh returns this error as it is, without the "fetch release manifest" prefix that other
    // fetch failures get.
    EXPECT_TRUE(st.error().Text().starts_with("invalid request URL: ")) << st.error().Text();
  }
}

TEST_F(HTTPFetcherTest, GivesUpAfterTheTimeOut) {
  // The server never answers this path, so the 200 ms time-out is what ends the fetch.
  auto c = MakeClient(server_.URL("/silent"), 200ms);
  auto st = c.Refresh(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("fetch release manifest: ")) << st.error().Text();
  EXPECT_NE(st.error().Text().find("timed out"), std::string::npos) << st.error().Text();
}

TEST_F(HTTPFetcherTest, ContextCancelStopsAFetch) {
  auto c = MakeClient(server_.URL("/silent"));
  auto ctx = base::Context::Background().WithCancel();
  std::jthread canceller([&] {
    // Cancelling only once the request has arrived makes sure that a fetch in flight is
    // interrupted, not one that has yet to start.
    if (server_.WaitForRequest("/silent")) ctx.Cancel();
  });
  auto st = c.Refresh(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Text();
  EXPECT_EQ(st.error().Text(), "fetch release manifest: context canceled");
}

// The descriptors of this process that are TCP connections to `port` on loopback, each with
// whether it is close-on-exec.
std::vector<bool> ConnectionsTo(int port) {
  std::vector<bool> out;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Fails for descriptors that are closed, are not sockets or have no peer, which skips them.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // The server's end of the connection lives in this process too, but its peer port is the
    // client's, so only the fetcher's end matches.
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
    out.push_back((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return out;
}

// A program that starts children must not hand them the fetcher's connection.
TEST_F(HTTPFetcherTest, ItsConnectionIsCloseOnExec) {
  auto c = MakeClient(server_.URL("/silent"));
  auto ctx = base::Context::Background().WithCancel();
  std::vector<bool> seen;
  std::jthread watcher([&] {
    if (server_.WaitForRequest("/silent")) seen = ConnectionsTo(server_.Port());
    // Cancels even when the request never arrived, so that Refresh does not run on to its 30 s
    // time-out.
    ctx.Cancel();
  });
  (void)c.Refresh(ctx);
  // The watcher writes seen, so it has to finish before the vector is read; the jthread's own join
  // would come only at the end of the scope.
  watcher.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]);
}

TEST_F(HTTPFetcherTest, ConnectionRefused) {
  // A port that was just free: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Binding to port 0 made the kernel choose, so the number has to be read back before the socket
  // is closed.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  auto c = MakeClient(fmt::format("http://127.0.0.1:{}/", ntohs(addr.sin_port)));
  auto st = c.Refresh(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("fetch release manifest: ")) << st.error().Text();
}

}  // namespace
}  // namespace tarno::server::release
