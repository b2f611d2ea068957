// The probes served by the real server on loopback, with a fake database.
#include "internal/server/health/health.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/httpserver/security.h"
#include "internal/server/httpserver/server.h"

namespace tarno::server::health {
namespace {

using namespace std::chrono_literals;

// Offers the one method DBCheck needs. The test thread sets the mode and reads the count while
// server threads ping, so both are atomic.
class FakeDB {
 public:
  enum class Mode { kOk, kError, kHang };
  std::atomic<Mode> mode{Mode::kOk};
  std::atomic<int> pings{0};

  base::Status Ping(const base::Context& ctx) {
    // Counted before the outcome is chosen, so a ping that hangs is visible while it is still
    // waiting.
    ++pings;
    switch (mode.load()) {
      case Mode::kOk:
        return {};
      case Mode::kError:
        return base::Fail("database is locked");
      case Mode::kHang:
        ctx.WaitFor(30s);  // a database that never answers; gives up with the context
        // The context's own error tells a passed deadline from a departed client, and the tests
        // look for that text in the warning. The fallback applies when the 30 seconds pass with
        // the context still live.
        return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    }
    return {};
  }
};

// The status stays 0 when no complete head arrived, so a broken exchange cannot match an expected
// status.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a fresh connection, read until the server closes it.
Reply Do(const std::string& addr, const std::string& method, const std::string& path) {
  auto colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Asking the server to close the connection marks the end of the reply, so the read loop need
  // not interpret Content-Length, which for HEAD announces a body that never comes.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  // One deadline covers the whole reply: the remaining time is worked out anew before each wait,
  // so a reply that trickles in cannot stretch it.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is checked first because poll takes a negative time-out as "wait without
    // limit".
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Reply r;
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // Keeps the line break of the last header, so a test can search for any header line with its
  // "\r\n" included. The body begins after all four characters of the separator.
  r.head = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  // "HTTP/1.1 " takes nine characters, so the three digits of the status begin at index 9.
  r.status = std::stoi(all.substr(9, 3));
  return r;
}

// Both ways the probes can be served: on a worker, where readiness blocks for its checks,
// and on the I/O thread (as the server registers them), where it waits without a thread.
class HealthTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Server threads write log lines while the test thread reads them, so the sink appends under
    // log_mu_. It refers to this fixture, which is why TearDown has to install another logger.
    base::SetDefaultLogger(std::make_unique<base::Logger>(
        [this](std::string_view line) {
          std::lock_guard lk(log_mu_);
          logs_.emplace_back(line);
        },
        base::Level::Info, base::SystemClock()));
    // Short, so that the hanging database reaches its deadline after 300ms and not after its own
    // 30 seconds.
    Start(300ms);
  }
  // Also restarts a running server, which lets a test choose another readiness time-out after
  // SetUp.
  void Start(std::chrono::milliseconds ready_timeout) {
    if (server_) Stop();
    const bool io_thread = GetParam();
    httpserver::Router router;
    ASSERT_TRUE(router.Handle("/livez", Live(), {.runs_inline = io_thread}));
    ASSERT_TRUE(router.Handle("/readyz", Ready(ready_timeout, {DBCheck(db_)}),
                              {.runs_inline = io_thread}));
    httpserver::Options o;
    // Port 0 lets the kernel choose a free port; the tests read it back through Addr().
    o.address = "127.0.0.1:0";
    o.decorate = httpserver::SecurityHeaders(httpserver::ContentSecurityPolicy({}));
    // The lambda keeps its own copy of the router, as the local one is gone when Start returns.
    o.inspect_head = [router](const httpserver::Request& head) { return router.Inspect(head); };
    server_ = std::make_unique<httpserver::Server>(o, router);
    // Listening before the thread starts means a client can connect as soon as Start returns, even
    // if Serve has not begun to accept.
    ASSERT_TRUE(server_->Listen());
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  // The order matters: Close lets Serve return, join waits for that, and only then may the server
  // that the thread was using be destroyed.
  void Stop() {
    server_->Close();
    serve_.join();
    server_.reset();
  }
  void TearDown() override {
    // The server goes first, so its threads have stopped before the sink that writes to this
    // fixture is replaced.
    if (server_) Stop();
    base::SetDefaultLogger(std::make_unique<base::Logger>(base::StderrSink(), base::Level::Info,
                                                          base::SystemClock()));
  }
  // Returns a copy taken under the lock, so callers can count and inspect it while the server goes
  // on logging.
  std::vector<std::string> Warnings() {
    std::lock_guard lk(log_mu_);
    std::vector<std::string> out;
    for (const auto& l : logs_) {
      if (l.find(" WARN ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  FakeDB db_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread serve_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST_P(HealthTest, LiveAnswersOkToEveryMethodWhateverTheDatabase) {
  // A failing database would turn a liveness probe that consulted it into an error.
  db_.mode = FakeDB::Mode::kError;
  for (const char* method : {"GET", "POST", "HEAD", "DELETE"}) {
    Reply r = Do(server_->Addr(), method, "/livez");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_NE(r.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(r.head.find("X-Frame-Options: DENY\r\n"), std::string::npos);
    // HEAD too announces the 3 bytes of "ok\n", although its body is empty.
    EXPECT_NE(r.head.find("Content-Length: 3\r\n"), std::string::npos) << method;
    EXPECT_EQ(r.body, std::string(method) == "HEAD" ? "" : "ok\n") << method;
  }
  EXPECT_EQ(db_.pings, 0);
}

TEST_P(HealthTest, ReadyReportsTheDatabaseCheck) {
  struct Case {
    FakeDB::Mode mode;
    int status;
    const char* body;
    const char* warning;  // expected in the one warning, or nullptr for none
  } cases[] = {
      {FakeDB::Mode::kOk, 200, "{\"checks\":{\"db\":\"ok\"},\"status\":\"ready\"}\n", nullptr},
      {FakeDB::Mode::kError, 503, "{\"checks\":{\"db\":\"unavailable\"},\"status\":\"unready\"}\n",
       "WARN readiness check failed check=db err=\"database is locked\""},
      {FakeDB::Mode::kHang, 503, "{\"checks\":{\"db\":\"unavailable\"},\"status\":\"unready\"}\n",
       "WARN readiness check failed check=db err=\"context deadline exceeded\""},
  };
  for (const auto& c : cases) {
    db_.mode = c.mode;
    // The log grows across the rows, so each row counts only the warnings added since this point.
    size_t before = Warnings().size();
    Reply r = Do(server_->Addr(), "GET", "/readyz");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_NE(r.head.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(r.head.find("Referrer-Policy: strict-origin-when-cross-origin\r\n"), std::string::npos);
    auto warnings = Warnings();
    if (c.warning == nullptr) {
      EXPECT_EQ(warnings.size(), before);
    } else {
      // No waiting is needed: a failed check is logged before the report is written, so the
      // warning is there once the reply has been read.
      ASSERT_EQ(warnings.size(), before + 1);
      EXPECT_NE(warnings.back().find(c.warning), std::string::npos) << warnings.back();
    }
  }
  // Nothing is cached: every request pings again.
  EXPECT_EQ(db_.pings, 3);
  db_.mode = FakeDB::Mode::kOk;
  EXPECT_EQ(Do(server_->Addr(), "POST", "/readyz").status, 200);
  EXPECT_EQ(db_.pings, 4);
}

// Requests at once share the database's ping and each gets the whole report: a failure
// as much as a success, with one warning per request.
TEST_P(HealthTest, ConcurrentReadinessRequestsEachGetTheReport) {
  struct Case {
    FakeDB::Mode mode;
    int status;
    const char* body;
  } cases[] = {
      {FakeDB::Mode::kOk, 200, "{\"checks\":{\"db\":\"ok\"},\"status\":\"ready\"}\n"},
      {FakeDB::Mode::kError, 503,
       "{\"checks\":{\"db\":\"unavailable\"},\"status\":\"unready\"}\n"},
  };
  constexpr int kRequests = 32;
  for (const auto& c : cases) {
    db_.mode = c.mode;
    const size_t warnings_before = Warnings().size();
    const int pings_before = db_.pings;
    // Sized beforehand so that each client thread writes only its own element and the vector needs
    // no lock.
    std::vector<Reply> replies(kRequests);
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      clients.emplace_back([&, i] { replies[i] = Do(server_->Addr(), "GET", "/readyz"); });
    }
    for (auto& t : clients) t.join();
    for (const Reply& r : replies) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
    // How many requests share a ping depends on timing: 1 when all 32 join one run, 32 when none
    // overlap.
    const int pings = db_.pings - pings_before;
    EXPECT_GE(pings, 1);
    EXPECT_LE(pings, kRequests);
    auto warnings = Warnings();
    // Sharing a run does not share its warning: each request records the failure itself, so the
    // failing row logs 32.
    ASSERT_EQ(warnings.size() - warnings_before, c.status == 200 ? 0u : size_t{kRequests});
    for (size_t i = warnings_before; i < warnings.size(); ++i) {
      EXPECT_NE(warnings[i].find("WARN readiness check failed check=db err=\"database is locked\""),
                std::string::npos)
          << warnings[i];
    }
  }
}

// A client that leaves while its readiness request waits for the database ends that
// request (its ping is cancelled, not left to its time-out), and the server goes on.
TEST_P(HealthTest, ClientLeavingEndsAWaitingReadinessRequest) {
  // With 30 seconds allowed, the deadline cannot be what ends the request: the wait for the
  // warning below gives up after about 10 seconds.
  Start(30s);
  db_.mode = FakeDB::Mode::kHang;
  {
    auto colon = server_->Addr().rfind(':');
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(server_->Addr().substr(colon + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string req = "GET /readyz HTTP/1.1\r\nHost: t\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // The client must not leave before the check is under way, so this waits for the ping to be
    // counted, up to 2000 × 5ms = 10s.
    for (int i = 0; i < 2000 && db_.pings == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(db_.pings, 1);
    ::close(fd);
  }
  std::vector<std::string> warnings;
  // The request ends on a server thread some time after the socket closes, so the log is polled
  // until the warning appears.
  for (int i = 0; i < 2000 && (warnings = Warnings()).empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(warnings.size(), 1u);
  // "context canceled" and not "context deadline exceeded" shows that the client's departure ended
  // the ping.
  EXPECT_NE(warnings[0].find("WARN readiness check failed check=db err=\"context canceled\""),
            std::string::npos)
      << warnings[0];
  db_.mode = FakeDB::Mode::kOk;
  EXPECT_EQ(Do(server_->Addr(), "GET", "/readyz").status, 200);
}

// Runs each test twice, with false named "Worker" and true named "IOThread"; the parameter becomes
// runs_inline on both routes.
INSTANTIATE_TEST_SUITE_P(Placements, HealthTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IOThread" : "Worker"; });

}  // namespace
}  // namespace tarno::server::health
