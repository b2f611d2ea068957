// The console relay behind a real HTTP server and a Beast WebSocket client playing the
// browser; the agent's end of each tunnel is a socket the test holds.
#include "internal/server/api/console.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/server/httpserver/server.h"
#include "internal/transport/io.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Browser = websocket::stream<asio::ip::tcp::socket>;

constexpr auto kWait = 20s;

// The server's end of a tunnel on one side of a socket pair.
class PairConn final : public ConsoleConn {
 public:
  explicit PairConn(int fd) : fd_(fd) {}
  ~PairConn() override { ::close(fd_); }
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return base::Fail(base::ErrnoError("read", errno));
    if (n == 0) return base::Fail(transport::ErrEOF);
    return static_cast<size_t>(n);
  }
  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) return base::Fail(base::ErrnoError("write", errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

// Opens tunnels whose agent ends the test takes, or fails with `fail`.
class TestDialer final : public ConsoleDialer {
 public:
  std::optional<base::Error> fail;

  ~TestDialer() override {
    for (int fd : agents_) ::close(fd);
  }
  base::Result<std::unique_ptr<ConsoleConn>> OpenConsole(const base::Context& ctx,
                                                         std::string_view host_id,
                                                         std::string_view vm_id) override {
    std::lock_guard l(mu_);
    target_ = std::string(host_id) + "/" + std::string(vm_id);
    open_ctx_ = ctx;
    if (fail) return base::Fail(*fail);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return base::Fail(base::ErrnoError("socketpair", errno));
    }
    agents_.push_back(sv[1]);
    cv_.notify_all();
    return std::make_unique<PairConn>(sv[0]);
  }
  // The agent's end of the next tunnel opened (kept open until the dialer goes); -1 when
  // none comes within kWait.
  int NextAgent() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kWait, [&] { return agents_.size() > taken_; })) return -1;
    return agents_[taken_++];
  }
  std::string Target() {
    std::lock_guard l(mu_);
    return target_;
  }
  std::optional<base::Context> OpenCtx() {
    std::lock_guard l(mu_);
    return open_ctx_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> agents_;
  size_t taken_ = 0;
  std::string target_;
  std::optional<base::Context> open_ctx_;
};

// Reads from the agent's end until `n` bytes have come or it ends.
std::string AgentRead(int fd, size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  return got;
}
// True once the agent's end reads the end of the stream (after anything pending): its
// end, or a reset when the server's end went away with bytes it had not read.
bool AgentSeesEnd(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k == 0) return true;
    if (k < 0) return errno == ECONNRESET;
  }
}
void AgentWrite(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() : log_([this](std::string_view line) { Record(line); }, base::Level::Debug,
                       base::SystemClock()) {}

  void Start() {
    httpserver::Options o;
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<httpserver::Server>(
        o, [this](httpserver::ResponseWriter& w, const httpserver::Request& r) {
          auto ws = w.AcceptWebSocket(r);
          if (!ws) return;
          ServeConsole(r.Ctx(), **ws, dialer_, "host-1", "vm-1", log_, options_);
          std::lock_guard l(mu_);
          served_++;
          cv_.notify_all();
        });
    ASSERT_TRUE(server_->Listen());
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
  }

  // A browser connected to the console, its reads bounded by kWait.
  std::unique_ptr<Browser> Connect() {
    const std::string addr = server_->Addr();
    const auto colon = addr.rfind(':');
    auto ws = std::make_unique<Browser>(ioc_);
    ws->next_layer().connect({asio::ip::make_address(addr.substr(0, colon)),
                              static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)))});
    timeval tv{static_cast<time_t>(kWait.count()), 0};
    ::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://console.test");
    }));
    ws->handshake("console.test", "/api/v1/vms/vm-1/console/ws");
    ws->binary(true);
    return ws;
  }
  // Messages until `n` bytes have come; each message's size in `sizes`. False on an error.
  static bool BrowserRead(Browser& ws, size_t n, std::string& got, std::vector<size_t>* sizes) {
    while (got.size() < n) {
      beast::flat_buffer b;
      beast::error_code ec;
      ws.read(b, ec);
      if (ec) return false;
      if (!ws.got_binary()) return false;
      if (sizes != nullptr) sizes->push_back(b.size());
      got += beast::buffers_to_string(b.data());
    }
    return true;
  }
  // The close the server sends, once the browser has read up to it.
  static std::optional<websocket::close_reason> BrowserClose(Browser& ws) {
    for (;;) {
      beast::flat_buffer b;
      beast::error_code ec;
      ws.read(b, ec);
      if (ec == websocket::error::closed) return ws.reason();
      if (ec) return std::nullopt;
    }
  }
  bool WaitServed(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return served_ >= n; });
  }
  int LogCount(std::string_view text) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

  TestDialer dialer_;
  ConsoleOptions options_;
  asio::io_context ioc_;
  std::atomic<base::Duration> slow_log_{base::Duration{0}};  // each record shows this long after it is made

 private:
  void Record(std::string_view line) {
    // A slow log: the record shows only after the pause.
    if (const auto d = slow_log_.load(); d.count() > 0) std::this_thread::sleep_for(d);
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int served_ = 0;
  base::Logger log_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread serve_;
};

TEST(ConsoleCloseReason, CutsAt120BytesWithoutSplittingACharacter) {
  const std::string prefix = "console unavailable: ";  // 21 bytes
  const std::string fill(98, 'x');                       // 119 bytes with the prefix
  struct Case {
    std::string name, error, want;
  } cases[] = {
      {"short", "agent not connected", prefix + "agent not connected"},
      {"exactly 120", fill + "y", prefix + fill + "y"},
      {"one past", fill + "yz", prefix + fill + "y"},
      {"two-byte character split", fill + "\xc3\xa9", prefix + fill},
      {"two-byte character whole", std::string(97, 'x') + "\xc3\xa9z",
       prefix + std::string(97, 'x') + "\xc3\xa9"},
      {"three-byte character split after two", std::string(97, 'x') + "\xe2\x82\xac",
       prefix + std::string(97, 'x')},
      {"four-byte character split after three", std::string(96, 'x') + "\xf0\x9f\x98\x80",
       prefix + std::string(96, 'x')},
      {"ill-formed bytes in a short text", "bad \xff\xc0\xaf\xed\xa0\x80 bytes",
       prefix + "bad  bytes"},
  };
  for (const auto& c : cases) {
    std::string got = ConsoleCloseReason(c.error);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), kMaxCloseReason) << c.name;
  }
  // Anything at all comes out at most 120 bytes of well-formed UTF-8.
  std::string all;
  for (int i = 0; i < 1024; i++) all += static_cast<char>((i * 37) & 0xff);
  for (size_t start = 0; start < 64; start++) {
    std::string got = ConsoleCloseReason(std::string_view(all).substr(start));
    EXPECT_LE(got.size(), kMaxCloseReason);
    EXPECT_EQ(ConsoleCloseReason(got.substr(prefix.size())), got) << start;  // already clean
  }
}

TEST_F(ConsoleTest, RelaysBytesBothWaysAsBinaryMessagesOfAtMost32KiB) {
  Start();
  auto ws = Connect();
  int agent = dialer_.NextAgent();
  ASSERT_GE(agent, 0);
  EXPECT_EQ(dialer_.Target(), "host-1/vm-1");

  ws->write(asio::buffer(std::string("abc")));
  EXPECT_EQ(AgentRead(agent, 3), "abc");

  std::string every;
  for (int i = 0; i < 256; i++) every += static_cast<char>(i);
  ws->write(asio::buffer(every));
  EXPECT_EQ(AgentRead(agent, 256), every);
  AgentWrite(agent, every);
  std::string got;
  ASSERT_TRUE(BrowserRead(*ws, 256, got, nullptr));
  EXPECT_EQ(got, every);

  // Output in pieces of at most 32 KiB, whole and in order.
  std::string flood;
  for (size_t i = 0; i < 1 << 20; i++) flood += static_cast<char>('a' + i % 26);
  std::thread writer([&] { AgentWrite(agent, flood); });
  got.clear();
  std::vector<size_t> sizes;
  ASSERT_TRUE(BrowserRead(*ws, flood.size(), got, &sizes));
  writer.join();
  EXPECT_EQ(got, flood);
  for (size_t s : sizes) EXPECT_LE(s, kConsoleChunk);

  // Input of any size, relayed as it arrives.
  std::string paste(3 << 20, 'p');
  std::thread reader([&] { got = AgentRead(agent, paste.size()); });
  ws->write(asio::buffer(paste));
  reader.join();
  EXPECT_EQ(got, paste);
}

TEST_F(ConsoleTest, TheAgentEndingClosesTheBrowserWith1000) {
  Start();
  auto ws = Connect();
  int agent = dialer_.NextAgent();
  ASSERT_GE(agent, 0);
  AgentWrite(agent, "bye\n");
  ::shutdown(agent, SHUT_WR);
  std::string got;
  ASSERT_TRUE(BrowserRead(*ws, 4, got, nullptr));
  EXPECT_EQ(got, "bye\n");
  auto why = BrowserClose(*ws);
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->code, 1000);
  EXPECT_EQ(std::string(why->reason.c_str()), "");
  ASSERT_TRUE(WaitServed(1));
  EXPECT_TRUE(AgentSeesEnd(agent));
  EXPECT_EQ(LogCount("console session closed"), 1);
  EXPECT_EQ(LogCount("vm=vm-1"), 1);
}

TEST_F(ConsoleTest, TheBrowserEndingClosesTheTunnel) {
  Start();
  struct Case {
    std::string name;
    std::function<void(Browser&)> end;
    int want_code;  // the server's close code the browser sees, 0 for none
  } cases[] = {
      {"close 1000", [](Browser& ws) { ws.close(websocket::close_code::normal); }, 0},
      {"close 1001", [](Browser& ws) { ws.close(websocket::close_code::going_away); }, 0},
      {"connection lost",
       [](Browser& ws) { ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both); }, 0},
      {"text message",
       [](Browser& ws) {
         ws.text(true);
         ws.write(asio::buffer(std::string("hello")));
       },
       1003},
  };
  int served = 0;
  for (const auto& c : cases) {
    auto ws = Connect();
    int agent = dialer_.NextAgent();
    ASSERT_GE(agent, 0);
    ws->write(asio::buffer(std::string("x")));
    EXPECT_EQ(AgentRead(agent, 1), "x") << c.name;
    c.end(*ws);
    if (c.want_code != 0) {  // read, and so answered, as a browser does
      auto why = BrowserClose(*ws);
      ASSERT_TRUE(why.has_value()) << c.name;
      EXPECT_EQ(why->code, c.want_code) << c.name;
    }
    EXPECT_TRUE(AgentSeesEnd(agent)) << c.name;
    ASSERT_TRUE(WaitServed(++served)) << c.name;
  }
}

TEST_F(ConsoleTest, AnOpeningFailureClosesWith1011AndTheCutReason) {
  Start();
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"agent offline", base::Error::Sentinel("agent not connected"),
       "console unavailable: agent not connected"},
      {"long refusal",
       base::Fail("console refused: no console for vm \"" + std::string(90, 'v') +
                  "\" (powered off, or not on this host?)")
           .error(),
       ("console unavailable: console refused: no console for vm \"" + std::string(90, 'v'))
           .substr(0, 120)},
  };
  int served = 0;
  for (const auto& c : cases) {
    dialer_.fail = c.err;
    auto ws = Connect();
    auto why = BrowserClose(*ws);
    ASSERT_TRUE(why.has_value()) << c.name;
    EXPECT_EQ(why->code, 1011) << c.name;
    EXPECT_EQ(std::string(why->reason.c_str()), c.want) << c.name;
    ASSERT_TRUE(WaitServed(++served)) << c.name;
    // The opening had its own deadline, ended once the call returned.
    auto ctx = dialer_.OpenCtx();
    ASSERT_TRUE(ctx.has_value());
    ASSERT_TRUE(ctx->Deadline().has_value());
    EXPECT_LE(*ctx->Deadline(), std::chrono::steady_clock::now() + kConsoleOpenTimeout);
    EXPECT_TRUE(ctx->Done());
  }
  EXPECT_EQ(LogCount("console"), 0);  // opening failures are not logged
}

TEST_F(ConsoleTest, ABrowserThatReadsNothingIsDroppedAfterTheWriteStall) {
  options_.write_stall = 300ms;
  Start();
  auto ws = Connect();
  int agent = dialer_.NextAgent();
  ASSERT_GE(agent, 0);
  // The browser reads nothing while the guest prints on: the server's writes stop going
  // out, the stalled one ends the session and the tunnel is closed, which ends the printer.
  std::thread printer([&] {
    std::string chunk(64 * 1024, 'f');
    while (::send(agent, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  const bool served = WaitServed(1);
  if (!served) ::shutdown(agent, SHUT_RDWR);
  printer.join();
  ASSERT_TRUE(served);
  EXPECT_TRUE(AgentSeesEnd(agent));
}

// A browser that reads nothing, or too slowly, is let go once it is a lag behind: the
// tunnel is closed at once and the report of it is made before the tunnel's end shows,
// even when the drain is still sending (a slowly reading browser) and the log is slow.
TEST_F(ConsoleTest, ABrowserThatFallsTooFarBehindIsLetGoAndTheTunnelClosedAtOnce) {
  struct Case {
    std::string name;
    base::Duration read_pause;  // before each message the browser reads; negative: none
    base::Duration slow_log;
  } cases[] = {
      {"a browser that reads nothing", -1ms, 0ms},
      {"a browser that reads slowly, with a slow log", 20ms, 300ms},
  };
  options_.write_stall = std::chrono::hours(1);  // only the lag can end it
  options_.browser_lag = 256 * 1024;
  Start();
  int served = 0;
  for (const auto& c : cases) {
    slow_log_ = c.slow_log;
    const int reports = LogCount("console browser fell behind; tunnel closed vm=vm-1");
    auto ws = Connect();
    int agent = dialer_.NextAgent();
    ASSERT_GE(agent, 0) << c.name;
    // What the browser reads: a prefix of the output, then the close.
    std::string got;
    std::optional<int> close_code;
    auto read_all = [&] {
      for (;;) {
        if (c.read_pause.count() > 0) std::this_thread::sleep_for(c.read_pause);
        beast::flat_buffer b;
        beast::error_code ec;
        ws->read(b, ec);
        if (ec == websocket::error::closed) close_code = ws->reason().code;
        if (ec) return;
        got += beast::buffers_to_string(b.data());
      }
    };
    std::thread browser;
    if (c.read_pause.count() > 0) browser = std::thread(read_all);
    // The guest prints on; the server keeps reading the tunnel until the browser is a lag
    // behind, then closes it: the printer sees the end.
    std::string printed;
    std::thread printer([&] {
      for (uint32_t i = 0;; i++) {
        std::string chunk = fmt::format("{:08x}", i) + std::string(8184, '.');
        if (::send(agent, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        printed += chunk;
      }
    });
    printer.join();
    EXPECT_TRUE(AgentSeesEnd(agent)) << c.name;
    EXPECT_GT(printed.size(), options_.browser_lag) << c.name;
    EXPECT_EQ(LogCount("console browser fell behind; tunnel closed vm=vm-1"), reports + 1)
        << c.name;
    if (browser.joinable()) {
      browser.join();
    } else {
      read_all();
    }
    EXPECT_EQ(close_code, 1000) << c.name;
    EXPECT_LT(got.size(), printed.size()) << c.name;
    EXPECT_TRUE(printed.starts_with(got)) << c.name;
    ASSERT_TRUE(WaitServed(++served)) << c.name;
  }
}

}  // namespace
}  // namespace tarno::server::api
