// The server on loopback, driven by real clients: raw sockets for HTTP (so that tests
// control every byte and see every close) and Beast's client for WebSockets.
#include "internal/server/httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "internal/server/httpserver/router.h"
#include "internal/server/httpserver/security.h"

namespace tarno::server::httpserver {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr auto kWait = 10s;  // upper bound for events that should come at once

// A one-shot event to wait for with a deadline.
class Event {
 public:
  void Set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return set_; });
  }
  void Reset() {
    std::lock_guard lk(mu_);
    set_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; last value wins
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

std::pair<std::string, uint16_t> SplitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {addr.substr(0, colon), static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)))};
}

// A blocking TCP client whose reads all have deadlines.
class Client {
 public:
  // With `rcvbuf` > 0 the receive buffer is set that small before connecting.
  explicit Client(const std::string& addr, int rcvbuf = 0) {
    auto [host, port] = SplitAddr(addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    connect_errno_ = connected_ ? 0 : errno;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;

  bool connected() const { return connected_; }
  int connect_errno() const { return connect_errno_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads more bytes into the buffer; false on end of stream, error or deadline.
  bool ReadMore(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // Waits until the buffered bytes contain `text`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds d = kWait) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (buf_.find(text) == std::string::npos) {
      if (!ReadMore(deadline)) return false;
    }
    return true;
  }

  // Waits for the server to close the connection (end of stream or reset).
  bool WaitClosed(std::chrono::milliseconds d = kWait) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (!eof_) {
      if (!ReadMore(deadline) && !eof_) return false;
    }
    return true;
  }

  // Reads one whole response; `head` for a response to HEAD.
  Response Read(bool head = false) {
    Response out;
    http::response_parser<http::string_body> p;
    p.eager(true);
    p.skip(head);
    p.body_limit(boost::none);
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      if (!buf_.empty()) {
        beast::error_code ec;
        size_t used = p.put(asio::buffer(buf_), ec);
        if (ec == http::error::need_more) ec = {};
        buf_.erase(0, used);
        if (ec) {
          ADD_FAILURE() << "bad response: " << ec.message();
          return out;
        }
        if (p.is_done()) break;
        if (used > 0) continue;
      }
      if (!ReadMore(deadline)) {
        if (eof_) {
          beast::error_code ec;
          p.put_eof(ec);
          if (!ec && p.is_done()) break;
        }
        ADD_FAILURE() << "no whole response";
        return out;
      }
    }
    auto& m = p.get();
    out.status = static_cast<int>(m.result_int());
    for (const auto& f : m) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[name] = std::string(f.value());
    }
    out.body = m.body();
    return out;
  }

  std::string& buffer() { return buf_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int connect_errno_ = 0;
  bool eof_ = false;
  std::string buf_;
};

std::string Get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", path, extra);
}

// The routes the tests talk to, and the events they use to follow the handlers.
// A checksum of the bytes, to compare messages too large to print.
uint64_t Sum(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

struct Fixture {
  Event slow_entered, slow_release;
  Event stream_release;
  Event flood_failed, flood_done;
  std::atomic<bool> flood_ctx_done{false};
  Event cancel_entered, cancel_finished;
  std::atomic<bool> cancel_seen{false};
  Event ws_closed;
  std::mutex ws_mu;
  std::string ws_close_text;
  std::optional<CloseStatus> ws_close;
  Event upgrade_failed;
  std::string upgrade_error;  // written before upgrade_failed is set
  Event whole_read_failed;
  std::string whole_read_error;  // written before whole_read_failed is set
  Event drain_ended;
  std::string drain_result;  // "ok" or the error's text, written before drain_ended is set
  base::Duration drain_took{0};

  // A request to "/later/{name}" waiting for the test to answer it.
  struct Later {
    std::string name;
    base::Context ctx;  // the request's
    std::shared_ptr<DeferredResponse> answer;
  };
  std::mutex later_mu;
  std::condition_variable later_cv;
  std::deque<Later> later;

  // The next request waiting for its answer, in arrival order.
  std::optional<Later> TakeLater() {
    std::unique_lock lk(later_mu);
    if (!later_cv.wait_for(lk, kWait, [&] { return !later.empty(); })) return std::nullopt;
    Later l = std::move(later.front());
    later.pop_front();
    return l;
  }
  // Answers "later <name>" from one of the server's workers, as a handler that waits for
  // something slow there would.
  static void Give(Later& l) {
    l.answer->RunBlocking([answer = l.answer, name = l.name] {
      answer->Send([name](ResponseWriter& w) {
        w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
        (void)w.Write("later " + name);
      });
    });
    l.answer.reset();
  }

  // Messages a producer thread puts while the WebSocket drains them.
  class TestQueue final : public MessageQueue {
   public:
    void Put(std::string m) {
      std::lock_guard l(mu_);
      q_.push_back(std::move(m));
    }
    void Close() {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    std::optional<std::string> Pop(bool& end) override {
      std::lock_guard l(mu_);
      if (q_.empty()) {
        end = closed_;
        return std::nullopt;
      }
      std::string m = std::move(q_.front());
      q_.pop_front();
      return m;
    }

   private:
    std::mutex mu_;
    std::deque<std::string> q_;
    bool closed_ = false;
  };

  Router MakeRouter() {
    Router r;
    auto ok = [](base::Status st) { EXPECT_TRUE(st) << (st ? "" : st.error().Text()); };
    ok(r.Handle("GET /hello", [](ResponseWriter& w, const Request&) {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write("hello\n");
    }));
    ok(r.Handle("GET /things/{id}", [](ResponseWriter& w, const Request& q) {
      (void)w.Write(std::string("thing ") + std::string(q.PathValue("id")));
    }));
    ok(r.Handle("DELETE /things/{id}", [](ResponseWriter& w, const Request&) { w.WriteHeader(204); }));
    ok(r.Handle("/path/", [](ResponseWriter& w, const Request& q) {
      (void)w.Write(q.Method() + " " + q.Path() + " " + q.RawQuery());
    }));
    ok(r.Handle("POST /echo", [](ResponseWriter& w, const Request& q) {
      (void)w.Write(fmt::format("n={}", q.Body().size()));
    }));
    ok(r.Handle("POST /big", [](ResponseWriter& w, const Request& q) {
      (void)w.Write(fmt::format("n={}", q.Body().size()));
    }, {.max_body_bytes = 5000}));
    // A route that passes over-limit bodies on and answers some requests from the head.
    ok(r.Handle("POST /guarded", [](ResponseWriter& w, const Request& q) {
      if (q.BodyCutShort()) {
        WriteError(w, 400, "bad request");
        return;
      }
      (void)w.Write(fmt::format("n={}", q.Body().size()));
    }, {.max_body_bytes = 100,
        .pass_oversized = true,
        .answer_head = [](const Request& head) -> std::optional<HeadAnswer> {
          if (head.Headers().Has("X-Key")) return std::nullopt;
          return HeadAnswer{401, "sign in required"};
        }}));
    // Handlers run on the I/O thread: they answer at once from what they hold.
    ok(r.Handle("/inline/{n}", [](ResponseWriter& w, const Request& q) {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write(fmt::format("inline {} {} n={}", q.Method(), q.PathValue("n"), q.Body().size()));
      (void)w.Flush();  // buffers only: the answer goes out whole, with its length
      (void)w.Write(w.CanStream() ? " streams" : " whole");
    }, {.runs_inline = true}));
    // Handlers run on the I/O thread that answer later, when the test says; "drop" lets
    // its answer go, "throw" throws after deferring, "now" answers before it returns.
    ok(r.Handle("/later/{name}", [this](ResponseWriter& w, const Request& q) {
      w.Headers().Set("X-Kind", "later");  // set before deferring: kept
      auto answer = w.Defer();
      EXPECT_TRUE(answer);
      EXPECT_FALSE(w.Defer());  // once only
      std::string name(q.PathValue("name"));
      if (name == "drop") return;
      if (name == "throw") throw std::runtime_error("after deferring");
      if (name == "now") {
        answer->Send([](ResponseWriter& w) { (void)w.Write("later now"); });
        return;
      }
      std::lock_guard lk(later_mu);
      later.push_back({name, q.Ctx(), std::move(answer)});
      later_cv.notify_all();
    }, {.runs_inline = true}));
    ok(r.Handle("GET /defer-on-worker", [](ResponseWriter& w, const Request&) {
      (void)w.Write(w.Defer() ? "deferred" : "blocks instead");
    }));
    ok(r.Handle("GET /inline-ws", [](ResponseWriter& w, const Request& q) {
      (void)w.AcceptWebSocket(q);
    }, {.runs_inline = true}));
    ok(r.Handle("GET /large", [](ResponseWriter& w, const Request&) {
      std::string body(8 << 20, 'x');
      for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
      (void)w.Write(body);
    }));
    ok(r.Handle("GET /inject", [](ResponseWriter& w, const Request& q) {
      w.Headers().Set("X-Echo", q.QueryValue("v").value_or(""));
      w.Headers().Set("Bad Name", "x");
    }));
    ok(r.Handle("GET /override", [](ResponseWriter& w, const Request&) {
      w.Headers().Set("X-Frame-Options", "SAMEORIGIN");
    }));
    ok(r.Handle("GET /throw", [](ResponseWriter&, const Request&) {
      throw std::runtime_error("boom");
    }));
    ok(r.Handle("GET /slow", [this](ResponseWriter& w, const Request&) {
      slow_entered.Set();
      slow_release.WaitFor(30s);
      (void)w.Write("slow done");
    }));
    ok(r.Handle("GET /stream", [this](ResponseWriter& w, const Request&) {
      w.Headers().Set("Content-Type", "text/event-stream");
      (void)w.Write("first");
      (void)w.Flush();
      stream_release.WaitFor(30s);
      (void)w.Write("second");
    }));
    ok(r.Handle("GET /until-cancel", [this](ResponseWriter&, const Request& q) {
      cancel_entered.Set();
      cancel_seen = q.Ctx().WaitFor(30s);
      cancel_finished.Set();
    }));
    // Flushes 64 KiB pieces, `total` bytes of them (endless without); notes how it ended.
    ok(r.Handle("GET /flood", [this](ResponseWriter& w, const Request& q) {
      const size_t total = std::stoul(q.QueryValue("total").value_or("0"));
      const std::string piece(65536, 'f');
      for (size_t sent = 0; total == 0 || sent < total; sent += piece.size()) {
        if (!w.Write(piece) || !w.Flush()) {
          flood_ctx_done = q.Ctx().Done();
          flood_failed.Set();
          return;
        }
      }
      flood_done.Set();
    }));
    ok(r.Handle("GET /events", [](ResponseWriter& w, const Request& q) {
      (void)w.Write(": ping\n\n");
      (void)w.Flush();
      q.Ctx().WaitFor(30s);  // an event stream: runs until the client or the server ends it
    }));
    ok(r.Handle("GET /ws-big-header", [this](ResponseWriter& w, const Request& q) {
      // More than a field of the handshake's answer can hold.
      w.Headers().Set("X-Big", std::string(70000, 'b'));
      auto ws = w.AcceptWebSocket(q);
      if (!ws) upgrade_error = ws.error().Text();
      upgrade_failed.Set();
    }));
    // Messages read in pieces into a buffer of `buf` bytes; each is answered with a
    // summary "<type> bytes=N sum=S". A text message "use-read" has the next one
    // read whole instead, answered "read <type> bytes=N".
    ok(r.Handle("GET /ws-parts", [this](ResponseWriter& w, const Request& q) {
      auto ws = w.AcceptWebSocket(q);
      if (!ws) return;
      const auto bg = base::Context::Background();
      std::vector<char> buf(std::stoul(q.QueryValue("buf").value_or("7")));
      std::string msg;
      bool whole = false;
      for (;;) {
        if (whole) {
          whole = false;
          auto m = (*ws)->Read(bg);
          if (!m) {
            whole_read_error = m.error().Text();
            whole_read_failed.Set();
            return;
          }
          std::string type = m->type == WebSocket::MessageType::kText ? "text" : "binary";
          if (!(*ws)->Write(bg, fmt::format("read {} bytes={}", type, m->data.size()))) return;
          continue;
        }
        auto p = (*ws)->ReadSome(bg, buf);
        if (!p) return;
        msg.append(buf.data(), p->size);
        if (!p->last) continue;
        std::string type = p->type == WebSocket::MessageType::kText ? "text" : "binary";
        if (type == "text" && msg == "use-read") {
          whole = true;
        } else if (!(*ws)->Write(bg, fmt::format("{} bytes={} sum={}", type, msg.size(),
                                                 Sum(msg)))) {
          return;
        }
        msg.clear();
      }
    }));
    // Drains `n` messages of `size` bytes (each filled with its own number) put by another
    // thread, some while the drain waits, with the write stall `stall_ms`; then closes 1000.
    ok(r.Handle("GET /ws-drain", [this](ResponseWriter& w, const Request& q) {
      auto ws = w.AcceptWebSocket(q);
      if (!ws) return;
      const int n = std::stoi(q.QueryValue("n").value_or("1"));
      const size_t size = std::stoul(q.QueryValue("size").value_or("1"));
      const auto stall = std::chrono::milliseconds(std::stoi(q.QueryValue("stall_ms").value_or("0")));
      auto queue = std::make_shared<TestQueue>();
      WebSocket& sock = **ws;
      std::thread producer([&] {
        for (int i = 0; i < n; i++) {
          queue->Put(std::string(size, static_cast<char>('a' + i % 26)));
          sock.Wake();
          if (i % 3 == 0) std::this_thread::sleep_for(5ms);  // the drain waits for some
        }
        queue->Close();
        sock.Wake();
      });
      const auto start = std::chrono::steady_clock::now();
      auto st = sock.Drain(base::Context::Background(), queue, stall);
      drain_took = std::chrono::steady_clock::now() - start;
      producer.join();
      drain_result = st ? "ok" : st.error().Text();
      drain_ended.Set();
      (void)sock.Close(kCloseNormal, "");
    }));
    ok(r.Handle("GET /ws", [this](ResponseWriter& w, const Request& q) {
      auto ws = w.AcceptWebSocket(q);
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->Read(base::Context::Background());
        if (!m) {
          std::lock_guard lk(ws_mu);
          ws_close_text = m.error().Text();
          if (auto* cs = m.error().As<CloseStatus>()) ws_close = *cs;
          ws_closed.Set();
          return;
        }
        if (m->data == "close-me") {
          (void)(*ws)->Close(kCloseInternalError, "console unavailable: agent not connected");
          continue;
        }
        if (!(*ws)->Write(base::Context::Background(), m->data)) return;
      }
    }));
    return r;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(Options opts = {}) {
    router_ = fx_.MakeRouter();
    opts.address = "127.0.0.1:0";
    if (opts.max_body_bytes == Options{}.max_body_bytes) opts.max_body_bytes = 1000;
    if (!opts.decorate) opts.decorate = SecurityHeaders(ContentSecurityPolicy({}));
    Router router = router_;
    opts.inspect_head = [router](const Request& r) { return router.Inspect(r); };
    server_ = std::make_unique<Server>(opts, router_);
    ASSERT_TRUE(server_->Listen());
    addr_ = server_->Addr();
    serve_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  Fixture fx_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread serve_;
  base::Status serve_result_;
};

void ExpectSecurityHeaders(const Response& r, const std::string& what) {
  EXPECT_EQ(r.Header("content-security-policy"), ContentSecurityPolicy({})) << what;
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.Header("x-frame-options"), "DENY") << what;
  EXPECT_EQ(r.Header("referrer-policy"), "strict-origin-when-cross-origin") << what;
  EXPECT_EQ(r.Header("strict-transport-security"), "") << what;
}

TEST_F(ServerTest, RoutesAndKeepsConnectionsAlive) {
  Start();
  Client c(addr_);
  ASSERT_TRUE(c.connected());
  c.Send(Get("/hello"));
  Response a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello\n");
  EXPECT_EQ(a.Header("content-length"), "6");
  EXPECT_NE(a.Header("date"), "");
  // Same connection, pipelined: both answered in order.
  c.Send(Get("/things/a%2Fb") + "HEAD /things/7 HTTP/1.1\r\nHost: test\r\n\r\n");
  Response b = c.Read();
  EXPECT_EQ(b.body, "thing a/b");
  Response h = c.Read(/*head=*/true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("content-length"), "7");
  EXPECT_EQ(h.body, "");
  c.Send("DELETE /things/7 HTTP/1.1\r\nHost: test\r\n\r\n");
  Response d = c.Read();
  EXPECT_EQ(d.status, 204);
  EXPECT_EQ(d.Header("content-length"), "");
  c.Send(Get("/hello", "Connection: close\r\n"));
  Response e = c.Read();
  EXPECT_EQ(e.Header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

// Requests to handlers run on the I/O thread, pipelined among requests to handlers run on
// workers, are answered one by one in the order they were sent.
TEST_F(ServerTest, PipelinedRequestsToInlineHandlersAnswerInOrder) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 3) {
      cases.push_back({"worker", Get(fmt::format("/things/{}", i)), 200, fmt::format("thing {}", i)});
    } else if (i % 10 == 7) {
      cases.push_back({"inline with body",
                       fmt::format("POST /inline/{} HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nabcde", i),
                       200, fmt::format("inline POST {} n=5 whole", i)});
    } else if (i % 10 == 9) {
      cases.push_back({"unknown", Get(fmt::format("/missing/{}", i)), 404, "not found\n"});
    } else {
      cases.push_back({"inline", Get(fmt::format("/inline/{}", i)), 200,
                       fmt::format("inline GET {} n=0 whole", i)});
    }
  }
  Client c(addr_);
  ASSERT_TRUE(c.connected());
  std::string all;
  for (const auto& k : cases) all += k.request;
  c.Send(all);
  for (size_t i = 0; i < cases.size(); ++i) {
    Response r = c.Read();
    EXPECT_EQ(r.status, cases[i].status) << i << " " << cases[i].name;
    EXPECT_EQ(r.body, cases[i].body) << i << " " << cases[i].name;
    EXPECT_EQ(r.Header("content-length"), std::to_string(cases[i].body.size())) << i;
    ExpectSecurityHeaders(r, cases[i].name);
  }

  // Behind a request still running on a worker, an inline one waits its turn.
  c.Send(Get("/slow") + Get("/inline/after"));
  ASSERT_TRUE(fx_.slow_entered.WaitFor(kWait));
  EXPECT_FALSE(c.ReadMore(std::chrono::steady_clock::now() + 200ms));
  fx_.slow_release.Set();
  EXPECT_EQ(c.Read().body, "slow done");
  EXPECT_EQ(c.Read().body, "inline GET after n=0 whole");

  // HEAD, and the end of the connection when asked for.
  c.Send("HEAD /inline/h HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/inline/last", "Connection: close\r\n"));
  Response h = c.Read(/*head=*/true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("content-length"), std::to_string(std::string("inline HEAD h n=0 whole").size()));
  Response last = c.Read();
  EXPECT_EQ(last.body, "inline GET last n=0 whole");
  EXPECT_EQ(last.Header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

// Answers deferred by handlers on the I/O thread go out in request order: requests
// pipelined behind one wait for it, whatever their kind, and keep-alive, HEAD and the
// close asked for hold as for any answer.
TEST_F(ServerTest, DeferredAnswersKeepPipelinedRequestsInOrder) {
  Start();
  Client c(addr_);
  ASSERT_TRUE(c.connected());
  c.Send(Get("/later/a") + Get("/inline/1") + Get("/hello") + Get("/later/b") +
         "HEAD /later/h HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/inline/2"));
  auto a = fx_.TakeLater();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a");
  EXPECT_FALSE(c.ReadMore(std::chrono::steady_clock::now() + 200ms));  // nothing before a
  {
    std::lock_guard lk(fx_.later_mu);
    EXPECT_TRUE(fx_.later.empty());  // the requests behind it wait their turn
  }
  Fixture::Give(*a);
  Response ra = c.Read();
  EXPECT_EQ(ra.status, 200);
  EXPECT_EQ(ra.body, "later a");
  EXPECT_EQ(ra.Header("content-length"), "7");
  EXPECT_EQ(ra.Header("x-kind"), "later");
  ExpectSecurityHeaders(ra, "deferred");
  EXPECT_EQ(c.Read().body, "inline GET 1 n=0 whole");
  EXPECT_EQ(c.Read().body, "hello\n");
  auto b = fx_.TakeLater();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "b");
  // Sent from a thread that is none of the server's.
  std::thread([&] { b->answer->Send([](ResponseWriter& w) { (void)w.Write("later b"); }); }).join();
  b->answer.reset();
  EXPECT_EQ(c.Read().body, "later b");
  auto h = fx_.TakeLater();
  ASSERT_TRUE(h);
  Fixture::Give(*h);
  Response rh = c.Read(/*head=*/true);
  EXPECT_EQ(rh.status, 200);
  EXPECT_EQ(rh.Header("content-length"), "7");
  EXPECT_EQ(c.Read().body, "inline GET 2 n=0 whole");

  // A request sent after the answer is out is read by the read posted meanwhile.
  c.Send(Get("/later/c", "Connection: close\r\n"));
  auto last = fx_.TakeLater();
  ASSERT_TRUE(last);
  Fixture::Give(*last);
  Response rc = c.Read();
  EXPECT_EQ(rc.body, "later c");
  EXPECT_EQ(rc.Header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

// An answer that comes after its connection ended is safe: after the client left (the read
// posted meanwhile ends the request's context, and the server goes on) and after the
// server closed the connection (the answer is not written; the server's destructor waits
// for it).
TEST_F(ServerTest, DeferredAnswerAfterTheConnectionEnded) {
  for (bool client_leaves : {true, false}) {
    SCOPED_TRACE(client_leaves ? "client leaves" : "server closes");
    Start();
    Client c(addr_);
    c.Send(Get("/later/x"));
    auto x = fx_.TakeLater();
    ASSERT_TRUE(x);
    if (client_leaves) {
      c.Close();
    } else {
      server_->Close();
      EXPECT_TRUE(c.WaitClosed());
    }
    EXPECT_TRUE(x->ctx.WaitFor(kWait));
    auto wrote = std::make_shared<std::atomic<bool>>(false);
    x->answer->Send([wrote](ResponseWriter& w) {
      *wrote = true;
      (void)w.Write("too late");
    });
    x->answer.reset();
    if (client_leaves) {
      Client d(addr_);
      d.Send(Get("/later/y"));
      auto y = fx_.TakeLater();
      ASSERT_TRUE(y);
      Fixture::Give(*y);
      EXPECT_EQ(d.Read().body, "later y");
      server_->Close();
    }
    serve_.join();
    server_.reset();
    if (!client_leaves) {
      EXPECT_FALSE(*wrote);
    }
  }
}

// A deferred answer dropped unsent, or a handler that throws after deferring, is answered
// 500 and the connection goes on; a handler on a worker cannot defer.
TEST_F(ServerTest, DeferredAnswersThatFailAreAnswered500) {
  Start();
  Client c(addr_);
  c.Send(Get("/later/drop") + Get("/later/throw") + Get("/defer-on-worker") + Get("/inline/next"));
  for (const char* what : {"dropped", "thrown"}) {
    Response r = c.Read();
    EXPECT_EQ(r.status, 500) << what;
    EXPECT_EQ(r.body, "internal error\n") << what;
    ExpectSecurityHeaders(r, what);
  }
  EXPECT_EQ(c.Read().body, "blocks instead");
  EXPECT_EQ(c.Read().body, "inline GET next n=0 whole");
}

// Deferred answers given together from one task on an I/O thread (RunOnIOThread, after
// the slow part ran on a worker) each reach their own connection, in its request order;
// one whose client has left is dropped, and the others still go out. A handler that
// answers before it returns (on its own connection's strand) is answered once it returns.
TEST_F(ServerTest, DeferredAnswersGivenTogetherOnAnIOThread) {
  Start();
  Client gone(addr_);
  gone.Send(Get("/later/gone"));
  auto g = fx_.TakeLater();
  ASSERT_TRUE(g);
  gone.Close();
  EXPECT_TRUE(g->ctx.WaitFor(kWait));
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Fixture::Later> waiting;
  for (const char* name : {"a", "b", "c"}) {
    clients.push_back(std::make_unique<Client>(addr_));
    ASSERT_TRUE(clients.back()->connected());
    // Pipelined behind: an answer given at once, then one run on the I/O thread.
    clients.back()->Send(Get(std::string("/later/") + name) + Get("/later/now") + Get("/inline/1"));
    auto l = fx_.TakeLater();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->name, name);
    waiting.push_back(std::move(*l));
  }
  waiting.push_back(std::move(*g));
  auto worker = std::make_shared<std::atomic<std::thread::id>>();
  auto io = std::make_shared<std::atomic<std::thread::id>>();
  auto first = waiting.front().answer;
  first->RunBlocking([first, worker, io, waiting] {
    *worker = std::this_thread::get_id();
    first->RunOnIOThread([worker, io, waiting] {
      *io = std::this_thread::get_id();
      for (const Fixture::Later& l : waiting) {
        l.answer->Send([name = l.name](ResponseWriter& w) { (void)w.Write("later " + name); });
      }
    });
  });
  waiting.clear();
  first.reset();
  for (size_t i = 0; i < clients.size(); ++i) {
    std::string name(1, static_cast<char>('a' + i));
    Response r = clients[i]->Read();
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body, "later " + name);
    ExpectSecurityHeaders(r, name);
    EXPECT_EQ(clients[i]->Read().body, "later now") << name;
    EXPECT_EQ(clients[i]->Read().body, "inline GET 1 n=0 whole") << name;
  }
  EXPECT_NE(io->load(), worker->load());
  // The server goes on: a new connection is answered.
  Client d(addr_);
  d.Send(Get("/later/now") + Get("/inline/2"));
  EXPECT_EQ(d.Read().body, "later now");
  EXPECT_EQ(d.Read().body, "inline GET 2 n=0 whole");
}

// The drain waits for a deferred answer like for a running handler, and the answer closes
// the connection.
TEST_F(ServerTest, ShutdownWaitsForADeferredAnswer) {
  Start();
  Client c(addr_);
  c.Send(Get("/later/s"));
  auto s = fx_.TakeLater();
  ASSERT_TRUE(s);
  Event done;
  base::Status result;
  std::thread shut([&] {
    result = server_->Shutdown(base::Context::Background().WithTimeout(kWait));
    done.Set();
  });
  EXPECT_FALSE(done.WaitFor(200ms));
  Fixture::Give(*s);
  Response r = c.Read();
  EXPECT_EQ(r.body, "later s");
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(done.WaitFor(kWait));
  shut.join();
  EXPECT_TRUE(result);
}

// A WebSocket cannot be waited for on the I/O thread: the upgrade is refused and the
// connection goes on.
TEST_F(ServerTest, InlineHandlerCannotUpgrade) {
  Start();
  Client c(addr_);
  c.Send(Get("/inline-ws", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n") +
         Get("/inline/next"));
  Response r = c.Read();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error\n");
  EXPECT_EQ(c.Read().body, "inline GET next n=0 whole");
}

TEST_F(ServerTest, HeaderValuesCannotForgeFields) {
  Start();
  Client c(addr_);
  c.Send(Get("/inject?v=a%0D%0AX-Injected:%20yes"));
  Response r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("x-injected"), "");
  EXPECT_EQ(r.Header("x-echo"), "a  X-Injected: yes");
  EXPECT_EQ(r.Header("bad name"), "");
}

TEST_F(ServerTest, LargeResponsesArriveWhole) {
  Start();
  Client c(addr_);
  c.Send(Get("/large"));
  Response r = c.Read();
  ASSERT_EQ(r.body.size(), size_t{8} << 20);
  for (size_t i = 0; i < r.body.size(); i += 4096) {
    ASSERT_EQ(r.body[i], static_cast<char>('a' + (i / 4096) % 26)) << i;
  }
  c.Send(Get("/hello"));  // and the connection goes on
  EXPECT_EQ(c.Read().body, "hello\n");
}

TEST_F(ServerTest, EveryResponseKindCarriesSecurityHeaders) {
  Options o;
  o.max_header_bytes = 4096;
  Start(o);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"handler", Get("/hello"), 200, "hello\n"},
      {"not found", Get("/nowhere"), 404, "not found\n"},
      {"method not allowed", "PUT /things/1 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405,
       "method not allowed\n"},
      {"body too large", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n", 413,
       "request body too large\n"},
      {"malformed", "NOT A REQUEST\r\n\r\n", 400, "bad request\n"},
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", 400, "missing or repeated Host header\n"},
      {"redirect", Get("/path//x/../y"), 301, "moved permanently\n"},
      {"handler threw", Get("/throw"), 500, "internal error\n"},
      {"header too large", Get("/hello", "X-Big: " + std::string(8000, 'a') + "\r\n"), 431,
       "request header fields too large\n"},
      {"websocket refused", Get("/ws", "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                       "Sec-WebSocket-Version: 13\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                       "Origin: http://evil.example\r\n"),
       403, "request Origin \"evil.example\" is not authorized for Host \"test\"\n"},
  };
  for (const auto& tc : cases) {
    Client c(addr_);
    ASSERT_TRUE(c.connected());
    c.Send(tc.request);
    Response r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    ExpectSecurityHeaders(r, tc.name);
    if (tc.status >= 400) {
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8") << tc.name;
    }
  }

  Client c(addr_);
  c.Send(Get("/hello", "X-Forwarded-Proto: HTTPS\r\n"));
  EXPECT_EQ(c.Read().Header("strict-transport-security"), "max-age=63072000");
  c.Send(Get("/override"));
  Response o2 = c.Read();
  EXPECT_EQ(o2.Header("x-frame-options"), "SAMEORIGIN");  // the handler has the last word
  EXPECT_EQ(o2.Header("referrer-policy"), "strict-origin-when-cross-origin");
}

TEST_F(ServerTest, RefusesBodiesOverTheLimit) {
  Start();
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"at the default limit", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" +
                                   std::string(1000, 'x'), 200, "n=1000"},
      {"chunked over the default limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3e8\r\n" + std::string(1000, 'x') + "\r\n1\r\ny\r\n0\r\n\r\n", 413, "request body too large\n"},
      {"route allows more", "POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 3000\r\n\r\n" +
                                std::string(3000, 'x'), 200, "n=3000"},
      {"over the route's limit", "POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 5001\r\n\r\n",
       413, "request body too large\n"},
  };
  for (const auto& tc : cases) {
    Client c(addr_);
    c.Send(tc.request);
    Response r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    if (tc.status == 413) {
      EXPECT_EQ(r.Header("connection"), "close") << tc.name;
      EXPECT_TRUE(c.WaitClosed()) << tc.name;
    }
  }

  // A client that waits for "100 Continue" gets it before sending its body.
  Client c(addr_);
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(c.WaitFor("HTTP/1.1 100 Continue\r\n\r\n"));
  c.buffer().clear();
  c.Send("12345");
  EXPECT_EQ(c.Read().body, "n=5");
}

// A route may answer from the head alone: the body is never read, and a connection that
// announced one is closed after the answer.
TEST_F(ServerTest, RouteAnswersFromTheHead) {
  Start();
  {
    // Only the head is sent: the answer comes without waiting for the body.
    Client c(addr_);
    c.Send("POST /guarded HTTP/1.1\r\nHost: t\r\nContent-Length: 50\r\n\r\n");
    Response r = c.Read();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "sign in required\n");
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    ExpectSecurityHeaders(r, "answer from the head");
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // Without a body the connection stays usable.
    Client c(addr_);
    c.Send("POST /guarded HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c.Read().status, 401);
    c.Send("POST /guarded HTTP/1.1\r\nHost: t\r\nX-Key: 1\r\nContent-Length: 3\r\n\r\nabc");
    Response r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "n=3");
  }
}

// A route that passes over-limit bodies on sees them cut short, announced or chunked, and
// the connection closes after its answer; within the limit nothing changes.
TEST_F(ServerTest, OversizedBodiesReachAPassingRouteCutShort) {
  Start();
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    bool closes;
  } cases[] = {
      {"within the limit",
       "POST /guarded HTTP/1.1\r\nHost: t\r\nX-Key: 1\r\nContent-Length: 100\r\n\r\n" +
           std::string(100, 'x'),
       200, "n=100", false},
      {"announced over the limit, body never sent",
       "POST /guarded HTTP/1.1\r\nHost: t\r\nX-Key: 1\r\nContent-Length: 101\r\n\r\n", 400,
       "bad request\n", true},
      {"announced far over the limit, body being sent",
       "POST /guarded HTTP/1.1\r\nHost: t\r\nX-Key: 1\r\nContent-Length: 100000\r\n\r\n" +
           std::string(60000, 'x'),
       400, "bad request\n", true},
      {"chunked over the limit",
       "POST /guarded HTTP/1.1\r\nHost: t\r\nX-Key: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "64\r\n" + std::string(100, 'x') + "\r\n1\r\ny\r\n0\r\n\r\n",
       400, "bad request\n", true},
      {"expecting 100-continue over the limit",
       "POST /guarded HTTP/1.1\r\nHost: t\r\nX-Key: 1\r\nExpect: 100-continue\r\n"
       "Content-Length: 101\r\n\r\n",
       400, "bad request\n", true},
  };
  for (const auto& tc : cases) {
    Client c(addr_);
    c.Send(tc.request);
    Response r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    if (tc.closes) {
      EXPECT_EQ(r.Header("connection"), "close") << tc.name;
      EXPECT_TRUE(c.WaitClosed()) << tc.name;
    } else {
      c.Send(Get("/hello"));
      EXPECT_EQ(c.Read().body, "hello\n") << tc.name;
    }
  }
}

TEST_F(ServerTest, FieldsBeyondTheParsersOwnLimitAreRefused) {
  Start();  // heads of up to 1 MiB: one field reaches Beast's limit of 64 KiB first
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"value of 65533 bytes", Get("/hello", "X-Big: " + std::string(65533, 'v') + "\r\n"), 200,
       "hello\n"},
      {"value of 65534 bytes", Get("/hello", "X-Big: " + std::string(65534, 'v') + "\r\n"), 431,
       "request header fields too large\n"},
      {"name of 70000 bytes", Get("/hello", std::string(70000, 'n') + ": v\r\n"), 431,
       "request header fields too large\n"},
      {"trailer of 70000 bytes",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"
       "X-Trailer: " + std::string(70000, 't') + "\r\n\r\n",
       431, "request header fields too large\n"},
  };
  for (const auto& tc : cases) {
    Client c(addr_);
    c.Send(tc.request);
    Response r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    ExpectSecurityHeaders(r, tc.name);
    if (tc.status == 431) {
      EXPECT_EQ(r.Header("connection"), "close") << tc.name;
      EXPECT_TRUE(c.WaitClosed()) << tc.name;
    }
  }
  Client c(addr_);
  c.Send(Get("/hello"));
  EXPECT_EQ(c.Read().body, "hello\n");
}

TEST_F(ServerTest, HeadLimitIsExact) {
  Options o;
  o.max_header_bytes = 4096;
  Start(o);
  auto head_of = [](size_t size) {
    std::string h = Get("/hello", "X-Pad: \r\n");
    h.insert(h.size() - 4, size - h.size(), 'p');
    return h;
  };
  // The request line arrives complete before the head's end, which Beast alone would let
  // the fields have a whole limit of their own.
  Client at(addr_);
  at.Send(head_of(4096));
  EXPECT_EQ(at.Read().status, 200);
  Client over(addr_);
  over.Send(head_of(4097));
  Response r = over.Read();
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "request header fields too large\n");
}

TEST_F(ServerTest, RefusesMalformedBodies) {
  Options o;
  o.max_header_bytes = 4096;  // the read buffer holds this and one read more
  Start(o);
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"bad chunk size", chunked + "zz\r\nx\r\n0\r\n\r\n", 400},
      {"chunk size overflowing 64 bits", chunked + "1ffffffffffffffff\r\nx\r\n0\r\n\r\n", 400},
      {"chunk over the limit", chunked + "ffffffffffffffff\r\nx\r\n0\r\n\r\n", 413},
      // Beast keeps a chunk's size line whole until it ends, however long.
      {"endless chunk extension", chunked + "1;" + std::string(100000, 'e'), 400},
      // Read as a request without a body, its bytes would make the next request.
      {"transfer coding not ending in chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + Get("/hello"),
       400},
      {"length and transfer coding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    Client c(addr_);
    c.Send(tc.request);
    Response r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    ExpectSecurityHeaders(r, tc.name);
    EXPECT_TRUE(c.WaitClosed()) << tc.name;
    EXPECT_EQ(c.buffer(), "") << tc.name;  // one answer, nothing after it
  }
}

TEST_F(ServerTest, AThrowingDecoratorDropsTheConnectionOnly) {
  Options o;
  auto headers = SecurityHeaders(ContentSecurityPolicy({}));
  o.decorate = [headers](const Request& r, Header& h) {
    if (r.Headers().Has("X-Throw")) throw std::runtime_error("decorator failed");
    headers(r, h);
  };
  Start(o);
  // On a worker (a routed request) and on an I/O thread (an answer of the server's own):
  // no answer without the decorator's headers, and the server goes on.
  for (std::string req : {Get("/hello", "X-Throw: 1\r\n"), Get("/nowhere", "X-Throw: 1\r\n"),
                          std::string("GET /hello HTTP/1.1\r\nX-Throw: 1\r\n\r\n")}) {
    Client c(addr_);
    c.Send(req);
    EXPECT_TRUE(c.WaitClosed()) << req;
    EXPECT_EQ(c.buffer(), "") << req;
  }
  Client c(addr_);
  c.Send(Get("/hello"));
  Response r = c.Read();
  EXPECT_EQ(r.body, "hello\n");
  ExpectSecurityHeaders(r, "after");
}

TEST_F(ServerTest, CleansPathsBeforeRouting) {
  Start();
  Client c(addr_);
  c.Send(Get("/path//a/./b/../c?q=1"));
  Response r = c.Read();
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "/path/a/c?q=1");
  c.Send(Get("/path/x/%2e%2e/%2E%2E/hello"));
  EXPECT_EQ(c.Read().Header("location"), "/hello");
  // Other methods are served under the clean path rather than redirected.
  c.Send("POST /path//a/../b HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  Response p = c.Read();
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "POST /path/b ");
  c.Send(Get("/path/clean?x=%20"));
  EXPECT_EQ(c.Read().body, "GET /path/clean x=%20");
}

TEST_F(ServerTest, StreamsFlushedBytesAtOnce) {
  Start();
  Client c(addr_);
  c.Send(Get("/stream"));
  // The first part arrives while the handler still waits to write the second.
  ASSERT_TRUE(c.WaitFor("5\r\nfirst\r\n"));
  EXPECT_NE(c.buffer().find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(c.buffer().find("X-Frame-Options: DENY"), std::string::npos);
  EXPECT_EQ(c.buffer().find("second"), std::string::npos);
  fx_.stream_release.Set();
  EXPECT_TRUE(c.WaitFor("6\r\nsecond\r\n0\r\n\r\n"));
  // The connection stays usable.
  c.buffer().clear();
  c.Send(Get("/hello"));
  EXPECT_EQ(c.Read().body, "hello\n");
}

TEST_F(ServerTest, ClientDisconnectEndsTheRequestContext) {
  Start();
  Client c(addr_);
  c.Send(Get("/until-cancel"));
  ASSERT_TRUE(fx_.cancel_entered.WaitFor(kWait));
  c.Close();
  ASSERT_TRUE(fx_.cancel_finished.WaitFor(kWait));
  EXPECT_TRUE(fx_.cancel_seen);
}

TEST_F(ServerTest, ShutdownDrainsRequestsAndRefusesNewConnections) {
  Start();
  Client idle(addr_);
  idle.Send(Get("/hello"));
  ASSERT_EQ(idle.Read().status, 200);

  Client slow(addr_);
  slow.Send(Get("/slow"));
  ASSERT_TRUE(fx_.slow_entered.WaitFor(kWait));

  base::Status shut;
  Event shut_done;
  std::thread t([&] {
    shut = server_->Shutdown(base::Context::Background().WithTimeout(20s));
    shut_done.Set();
  });

  // New connections are refused once the drain has begun.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    Client probe(addr_);
    refused = !probe.connected() && probe.connect_errno() == ECONNREFUSED;
    if (!refused) std::this_thread::yield();
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(idle.WaitClosed());               // idle connections are closed at once
  EXPECT_FALSE(shut_done.WaitFor(0ms));          // the slow request holds the drain

  fx_.slow_release.Set();
  Response r = slow.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slow done");
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(slow.WaitClosed());
  ASSERT_TRUE(shut_done.WaitFor(kWait));
  t.join();
  EXPECT_TRUE(shut) << shut.error().Text();
  serve_.join();
  ASSERT_FALSE(serve_result_);
  EXPECT_TRUE(base::Is(serve_result_.error(), ErrServerClosed));
}

TEST_F(ServerTest, ShutdownEndsStreamsButNotWebSockets) {
  Start();
  Client stream(addr_);
  stream.Send(Get("/events"));
  ASSERT_TRUE(stream.WaitFor(": ping\n\n"));

  asio::io_context ioc;
  auto [host, port] = SplitAddr(addr_);
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address(host), port});
  ws.handshake("test", "/ws");

  auto st = server_->Shutdown(base::Context::Background().WithTimeout(20s));
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  EXPECT_TRUE(stream.WaitFor("0\r\n\r\n"));  // the stream ended properly
  EXPECT_TRUE(stream.WaitClosed());

  // The upgraded connection was neither waited for nor closed.
  ws.binary(true);
  ws.write(asio::buffer(std::string("still here")));
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "still here");
}

TEST_F(ServerTest, ShutdownGivesUpAtItsDeadline) {
  Start();
  Client slow(addr_);
  slow.Send(Get("/slow"));
  ASSERT_TRUE(fx_.slow_entered.WaitFor(kWait));
  auto st = server_->Shutdown(base::Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(slow.WaitClosed());  // what remained was closed
  fx_.slow_release.Set();
}

TEST_F(ServerTest, TimeOutsCloseSilentConnections) {
  Options o;
  o.header_read_timeout = 200ms;
  o.idle_timeout = 200ms;
  Start(o);
  Client silent(addr_);
  Client partial(addr_);
  partial.Send("GET /hello HTTP/1.1\r\nHost: t\r\n");
  Client idle(addr_);
  idle.Send(Get("/hello"));
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(partial.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(partial.buffer().empty());  // closed without an answer
}

TEST_F(ServerTest, AStreamThatTakesNoBytesIsCut) {
  Options o;
  o.stream_stall_timeout = 300ms;
  Start(o);
  Client stalled(addr_, 4096);
  stalled.Send(Get("/flood"));
  // It never reads: the flush that fills the buffers fails at the stall limit.
  ASSERT_TRUE(fx_.flood_failed.WaitFor(kWait));
  EXPECT_TRUE(fx_.flood_ctx_done) << "the request's context ends with the connection";
  EXPECT_TRUE(stalled.WaitClosed());
}

TEST_F(ServerTest, ASlowReaderThatTakesBytesIsNotCut) {
  Options o;
  o.stream_stall_timeout = 1s;
  Start(o);
  Client slow(addr_, 4096);
  constexpr size_t kTotal = 4 << 20;
  slow.Send(Get("/flood?total=" + std::to_string(kTotal)));
  // A little at a time, never pausing as long as the stall limit, well past the point
  // where the buffers between us filled and each flush waited on this reader.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fx_.flood_done.WaitFor(0ms) && !fx_.flood_failed.WaitFor(0ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(50ms);
    slow.buffer().clear();
    for (int i = 0; i < 4; ++i) (void)slow.ReadMore(std::chrono::steady_clock::now() + 10ms);
  }
  EXPECT_TRUE(fx_.flood_done.WaitFor(0ms)) << "a reader that takes bytes is never cut";
  EXPECT_FALSE(fx_.flood_failed.WaitFor(0ms));
}

TEST_F(ServerTest, WebSocketEchoesAndCloses) {
  Start();
  asio::io_context ioc;
  auto [host, port] = SplitAddr(addr_);
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address(host), port});
  websocket::response_type res;
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(http::field::origin, "http://TEST");  // same host in another case: accepted
  }));
  ws.handshake(res, "test", "/ws");
  EXPECT_EQ(res[http::field::x_frame_options], "DENY");
  EXPECT_EQ(res[http::field::sec_websocket_protocol], "");
  EXPECT_EQ(res["Sec-WebSocket-Extensions"], "");

  ws.binary(true);
  std::string payload("\x00\x01binary\xff", 9);
  ws.write(asio::buffer(payload));
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(beast::buffers_to_string(b.data()), payload);

  ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
  ASSERT_TRUE(fx_.ws_closed.WaitFor(kWait));
  std::lock_guard lk(fx_.ws_mu);
  ASSERT_TRUE(fx_.ws_close.has_value()) << fx_.ws_close_text;
  EXPECT_EQ(fx_.ws_close->code, 1000);
  EXPECT_EQ(fx_.ws_close->reason, "bye");
}

TEST_F(ServerTest, WebSocketServerCloseCarriesCodeAndReason) {
  Start();
  asio::io_context ioc;
  auto [host, port] = SplitAddr(addr_);
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address(host), port});
  ws.handshake("test", "/ws");
  ws.binary(true);
  ws.write(asio::buffer(std::string("close-me")));
  beast::flat_buffer b;
  beast::error_code ec;
  ws.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, kCloseInternalError);
  EXPECT_EQ(std::string(ws.reason().reason.c_str()), "console unavailable: agent not connected");
}

TEST_F(ServerTest, WebSocketPartialReadsTakeMessagesPieceByPiece) {
  Start();
  asio::io_context ioc;
  auto [host, port] = SplitAddr(addr_);
  auto dial = [&](const std::string& target) {
    auto ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(ioc);
    ws->next_layer().connect({asio::ip::make_address(host), port});
    ws->handshake("test", target);
    return ws;
  };
  auto answer = [](websocket::stream<asio::ip::tcp::socket>& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  };
  auto summary = [](std::string type, std::string_view data) {
    return fmt::format("{} bytes={} sum={}", type, data.size(), Sum(data));
  };

  auto ws = dial("/ws-parts?buf=7");
  ws->binary(true);
  ws->write(asio::buffer(std::string("hello world")));
  EXPECT_EQ(answer(*ws), summary("binary", "hello world"));  // in pieces of at most 7 bytes
  ws->text(true);
  ws->write(asio::buffer(std::string("abc")));
  EXPECT_EQ(answer(*ws), summary("text", "abc"));
  ws->binary(true);
  ws->write(asio::buffer(std::string()));
  EXPECT_EQ(answer(*ws), summary("binary", ""));
  // A message in two frames ends only with the second.
  ws->write_some(false, asio::buffer(std::string("hello ")));
  ws->write_some(true, asio::buffer(std::string("world")));
  EXPECT_EQ(answer(*ws), summary("binary", "hello world"));

  // Whole reads still work between partial ones, and keep their bound.
  ws->text(true);
  ws->write(asio::buffer(std::string("use-read")));
  ws->binary(true);
  ws->write(asio::buffer(std::string(1024, 'r')));
  EXPECT_EQ(answer(*ws), "read binary bytes=1024");
  ws->write(asio::buffer(std::string("after")));
  EXPECT_EQ(answer(*ws), summary("binary", "after"));
  ws->text(true);
  ws->write(asio::buffer(std::string("use-read")));
  ws->binary(true);
  beast::error_code ec;
  ws->write(asio::buffer(std::string((16 << 20) + 1, 'x')), ec);  // the server may cut it off
  beast::flat_buffer closing;
  ws->read(closing, ec);  // the server's close, answered
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws->reason().code, websocket::close_code::too_big);
  ASSERT_TRUE(fx_.whole_read_failed.WaitFor(kWait));
  EXPECT_NE(fx_.whole_read_error.find("websocket read"), std::string::npos)
      << fx_.whole_read_error;

  // Beyond what a whole read takes: no limit.
  auto big = dial("/ws-parts?buf=65536");
  big->binary(true);
  std::string data(20 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
  big->write(asio::buffer(data));
  EXPECT_EQ(answer(*big), summary("binary", data));
}

TEST_F(ServerTest, WebSocketDrainSendsEveryMessageInOrderThenEnds) {
  Start();
  asio::io_context ioc;
  auto [host, port] = SplitAddr(addr_);
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address(host), port});
  ws.handshake("test", "/ws-drain?n=200&size=3000&stall_ms=5000");
  for (int i = 0; i < 200; i++) {
    beast::flat_buffer b;
    ws.read(b);
    ASSERT_TRUE(ws.got_binary());
    ASSERT_EQ(beast::buffers_to_string(b.data()), std::string(3000, static_cast<char>('a' + i % 26)))
        << "message " << i;
  }
  beast::flat_buffer b;
  beast::error_code ec;
  ws.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, kCloseNormal);
  ASSERT_TRUE(fx_.drain_ended.WaitFor(kWait));
  EXPECT_EQ(fx_.drain_result, "ok");
}

// The stall limits each message, not the drain: a reader that takes every message in time
// keeps its connection however long the whole takes, one that takes nothing loses it once
// one message has waited the stall.
TEST_F(ServerTest, WebSocketDrainEndsOnAMessageThatStalls) {
  // Messages larger than the socket buffers can hold (the reader's is kept small), so each
  // goes out only as it is read.
  constexpr size_t kBig = 8 << 20;
  struct Case {
    std::string name;
    base::Duration pause;  // before each read; a negative one: never read
    std::string want;
  } cases[] = {
      // Six pauses outlast one stall; what is left of each stall is for reading a message,
      // which takes a while under the sanitizers.
      {"a reader that pauses a fifth of the stall before each message", 1000ms, "ok"},
      {"a reader that reads nothing", -1ms, "websocket write stalled"},
  };
  Start();
  for (const auto& c : cases) {
    fx_.drain_ended.Reset();
    asio::io_context ioc;
    auto [host, port] = SplitAddr(addr_);
    websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().open(asio::ip::tcp::v4());
    ws.next_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    ws.next_layer().connect({asio::ip::make_address(host), port});
    ws.read_message_max(0);
    ws.handshake("test", fmt::format("/ws-drain?n=6&size={}&stall_ms=5000", kBig));
    if (c.pause.count() < 0) {
      ASSERT_TRUE(fx_.drain_ended.WaitFor(kWait)) << c.name;
      EXPECT_EQ(fx_.drain_result, c.want) << c.name;
      EXPECT_GE(fx_.drain_took, 5000ms) << c.name;
      continue;
    }
    for (int i = 0; i < 6; i++) {
      std::this_thread::sleep_for(c.pause);
      beast::flat_buffer b;
      ws.read(b);
      ASSERT_EQ(b.size(), kBig) << c.name;
    }
    ASSERT_TRUE(fx_.drain_ended.WaitFor(kWait)) << c.name;
    EXPECT_EQ(fx_.drain_result, c.want) << c.name;
    EXPECT_GE(fx_.drain_took, 5000ms) << c.name << ": longer than one stall in all";
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed) << c.name;
    EXPECT_EQ(ws.reason().code, kCloseNormal) << c.name;
  }
}

TEST_F(ServerTest, WebSocketHandshakeRefusals) {
  Start();
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"origin without host", Get("/ws", upgrade + "Origin: null\r\n"), 403,
       "request Origin \"null\" is not a valid URL with a host\n"},
      {"not an upgrade", Get("/ws"), 400,
       "websocket: not a websocket handshake (Connection: Upgrade and Upgrade: websocket required)\n"},
      {"old version", Get("/ws", "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       426, "websocket: unsupported Sec-WebSocket-Version (13 required)\n"},
  };
  for (const auto& tc : cases) {
    Client c(addr_);
    c.Send(tc.request);
    Response r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    ExpectSecurityHeaders(r, tc.name);
  }
}

TEST_F(ServerTest, WebSocketHandshakeThatCannotBeAnsweredEndsTheConnection) {
  Start();
  Client c(addr_);
  c.Send(Get("/ws-big-header", "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                               "Sec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  ASSERT_TRUE(fx_.upgrade_failed.WaitFor(kWait));
  EXPECT_NE(fx_.upgrade_error.find("websocket handshake: "), std::string::npos)
      << fx_.upgrade_error;
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.buffer(), "");
  Client after(addr_);
  after.Send(Get("/hello"));
  EXPECT_EQ(after.Read().body, "hello\n");
}

TEST_F(ServerTest, ListenFailsOnATakenPort) {
  Start();
  Options o;
  o.address = addr_;
  Server other(o, [](ResponseWriter&, const Request&) {});
  auto st = other.Serve();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("listen tcp " + addr_), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("Address already in use"), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace tarno::server::httpserver
