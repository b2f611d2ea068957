// Internals of the server shared by its source files; not for use outside this package.
// With parse.h, the only header that includes Boost.Beast; the only one with Boost.Asio.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/server/httpserver/parse.h"
#include "internal/server/httpserver/server.h"
#include "internal/server/httpserver/worker_pool.h"

namespace tarno::server::httpserver::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
// A connection's socket and timer name their strand in their type: their completions reach
// it without the type-erased executor's indirections.
using StrandSocket = asio::basic_stream_socket<tcp, Strand>;
using StrandTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, Strand>;

class Conn;
struct WsState;

// State shared by the server's parts. Lives as long as the Server, or longer while a
// handler keeps a WebSocket.
struct Core : std::enable_shared_from_this<Core> {
  Core(Options o, Handler h);

  Options opts;
  Handler handler;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  std::unique_ptr<WorkerPool> pool;

  // Listener, used on its own strand.
  Strand accept_strand;
  std::unique_ptr<tcp::acceptor> acceptor;
  asio::steady_timer accept_retry;

  std::mutex mu;
  std::condition_variable cv;  // active, handlers, serving state
  bool listening = false;
  bool stopped_io = false;     // io threads are gone: nothing may be posted any more
  std::string addr;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::unordered_map<WsState*, std::weak_ptr<WsState>> websockets;
  // Counted without the lock; whoever waits for zero sets draining or closed first, and
  // the thread that reaches zero then notifies under the lock.
  // Each on a cache line of its own: every request moves them, from any I/O thread, while
  // the flags next to them are read on every step.
  alignas(64) std::atomic<long> active{0};  // connections reading, handling or writing a request
  alignas(64) std::atomic<long> handlers{0};  // handlers running on workers
  alignas(64) std::atomic<bool> draining{false};
  std::atomic<bool> closed{false};

  // Posts `fn` on `ex` unless the I/O threads have stopped; false then.
  template <typename Executor, typename Fn>
  bool Post(const Executor& ex, Fn&& fn) {
    std::lock_guard lk(mu);
    if (stopped_io) return false;
    asio::post(ex, std::forward<Fn>(fn));
    return true;
  }

  void ActiveDelta(int d);
  void HandlerStarted() { handlers.fetch_add(1); }
  void HandlerDone();
  // Counts a handler out when it goes, however the code that holds it ends: the server's
  // destructor waits for the count.
  struct HandlerCountedOut {
    Core* core;
    ~HandlerCountedOut() { core->HandlerDone(); }
  };

  // The common headers of an answer the server writes itself, decorated for `r`.
  Header CoreErrorHeaders(const Request& r) const;
};

// Text of a response head: status line, fields (sanitized), Date when absent, `extra`
// lines (each ending in CRLF) and the blank line.
std::string SerializeHead(int status, const Header& h, std::string_view extra);

// Writes a complete error answer into one string.
std::string ErrorResponse(const Core& core, const Request& r, int status, std::string_view msg,
                          bool close, const Header* extra = nullptr);

class Exchange;

// A value computed on a strand and waited for on a worker.
template <typename T>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;

  void Complete(T v) {
    {
      std::lock_guard lk(mu);
      value = std::move(v);
    }
    cv.notify_all();
  }
  T Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return value.has_value(); });
    return std::move(*value);
  }
};
using UpgradeWaiter = Waiter<base::Result<std::shared_ptr<WsState>>>;

// One accepted TCP connection. Everything here runs on the connection's strand except the
// methods said to be called from workers.
//
// While a handler runs, a read stays posted on the socket: it learns that the client went
// away, and it is the read that picks up the next request. A worker sends a whole
// response itself (a non-blocking send under fd_mu_), so a request costs one hand-over
// from the I/O thread to a worker and none back; the handler's end and the read's end meet
// in sync_, and whichever comes second carries the connection on. Time-outs are deadlines
// in deadline_ that one re-arming timer per connection checks.
//
// Every completion and every task posted here runs through Guarded: nothing a step throws
// (a fault of ours or of a hook, or memory running out) reaches the I/O thread; it is
// logged and closes this connection. What a client can send never throws: the parser
// turns it into error codes that are answered (parse.h).
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core* core, StrandSocket sock, std::string remote);

  void Start();
  // From any thread: begin the drain for this connection / close it now.
  void Drain();
  void ForceClose();

  // From a worker: write the concatenation of `parts` and wait until it is written.
  // Returns the write's error; a write the client takes no byte of for
  // Options::stream_stall_timeout closes the connection and fails. The parts are only
  // read during the call.
  error_code WriteAndWait(std::initializer_list<std::string_view> parts);
  // From a worker: the exchange is over; send its last bytes and carry on. `inline_run`:
  // called on the strand by a handler run there (Dispatch carries on afterwards).
  void Finish(std::string head, std::string body, bool keep_alive, bool inline_run = false);
  // From a worker: hand the socket to a WebSocket and complete the handshake. Blocks.
  base::Result<std::shared_ptr<WsState>> Upgrade(const Exchange& ex);
  // From any thread: the deferred answer of `ex` is there (`write`; empty when the handler
  // dropped it). It is written on the strand unless the connection has moved past `ex`;
  // the handler is counted out either way.
  void Resume(std::shared_ptr<Exchange> ex, std::function<void(ResponseWriter&)> write);

 private:
  enum class State { kIdle, kReading, kHandling, kUpgraded, kClosed };
  static constexpr unsigned kHandlerDone = 1;  // the response is out
  static constexpr unsigned kReadDone = 2;     // the read posted while handling has ended

  void WaitRequest();
  void OnFirstBytes(error_code ec, size_t n);
  void BeginRequest();
  void ReadHeader();
  void OnHeader(error_code ec, size_t head_bytes);
  void OnBody(error_code ec);
  void ReadBody();
  bool FailedRead(error_code ec);
  // Hands the request read to a worker; `cut_short` when its body went over the limit of a
  // route that passes such bodies on.
  void Dispatch(bool cut_short);
  void StartRead();
  void OnRead(error_code ec, size_t n);
  void CancelRead();
  void Continue();
  // Any thread: the response has been written.
  void Completed(bool keep_alive, bool inline_run = false);
  void WriteCoreError(int status, std::string_view msg, bool close, const Header* extra = nullptr);
  void WriteSome(std::shared_ptr<std::string> buf, size_t off,
                 std::shared_ptr<Waiter<error_code>> w);
  // From a worker: sends from the start of `parts` (pieces of `total` bytes) without
  // waiting, as much as the socket takes now. The bytes sent; `failed` when the socket
  // is closed or refused the send for another reason than a full buffer.
  size_t SendNow(std::initializer_list<std::string_view> parts, size_t total, bool& failed);
  // Bytes written to the socket that the peer has not acknowledged; -1 once closed.
  int Unsent();
  void SetDeadline(std::chrono::steady_clock::duration from_now);
  void ClearDeadline() { deadline_.store(0); }
  void ArmTimer(std::chrono::steady_clock::time_point at);
  void OnTimer();
  void Count();
  void Uncount();
  void CloseNow();
  void LingerClose();
  void UpgradeNow(const Exchange& ex, const std::shared_ptr<UpgradeWaiter>& w,
                  std::shared_ptr<WsState>& st);
  void FailUpgrade(const std::shared_ptr<WsState>& st, const std::shared_ptr<UpgradeWaiter>& w,
                   std::string_view what);
  void CloseFd();
  // `fn`, called with a completion's arguments, such that whatever it throws is logged and
  // closes the connection. The wrapper keeps the connection alive until it has run.
  template <typename Fn>
  auto Guarded(Fn fn) {
    return [self = shared_from_this(), fn = std::move(fn)](auto&&... args) mutable {
      try {
        fn(std::forward<decltype(args)>(args)...);
      } catch (...) {
        self->Fault(std::current_exception());
      }
    };
  }
  void Fault(std::exception_ptr e) noexcept;
  template <typename Fn>
  void OnStrand(Fn fn) {
    asio::post(timer_.get_executor(), Guarded(std::move(fn)));
  }

  Core* core_;
  StrandSocket sock_;
  const int fd_;
  std::string remote_;
  // The parent of each request's context: one per connection rather than one per request.
  base::Context ctx_root_ = base::Context::Background();
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::optional<Request> head_;  // the request being read
  StrandTimer timer_;
  uint64_t timer_gen_ = 0;
  State state_ = State::kIdle;
  bool first_request_ = true;
  bool peer_gone_ = false;
  bool read_pending_ = false;
  bool pass_oversized_ = false;  // of the request being read
  bool run_inline_ = false;      // of the request being read
  // Heads parsed straight from the buffer in a row (ReadHeader).
  static constexpr int kSyncHeadsInARow = 32;
  int sync_heads_ = 0;
  asio::cancellation_signal read_cancel_;
  std::function<void()> after_read_;   // runs instead when the read ends (upgrade)
  std::shared_ptr<Exchange> exchange_;  // the request being handled
  std::array<char, 512> linger_buf_;
  // While a streamed write waits: the unsent bytes when it last made progress, which the
  // stall check compares against.
  bool stall_watch_ = false;
  int unsent_mark_ = 0;

  // Shared with the worker that runs the current handler.
  std::atomic<unsigned> sync_{0};
  std::atomic<bool> keep_alive_{true};
  std::atomic<int64_t> deadline_{0};  // steady-clock nanoseconds; 0 for none
  std::atomic<bool> counted_{false};  // counted in Core::active
  std::mutex fd_mu_;                  // held while a worker sends and while closing
  bool fd_open_ = true;               // guarded by fd_mu_
};

// One request being handled: the ResponseWriter a handler sees.
class Exchange final : public ResponseWriter, public std::enable_shared_from_this<Exchange> {
 public:
  // `inline_run`: Run is called on the connection's strand (RouteOptions::runs_inline).
  Exchange(std::shared_ptr<Conn> conn, Core* core, Request&& req,
           http::request<http::string_body>&& beast_req, bool keep_alive, bool inline_run);

  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  bool CanStream() const override { return !inline_; }
  base::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(const Request& r) override;
  std::shared_ptr<DeferredResponse> Defer() override;

  // Runs the handler and finishes the exchange (on a worker), unless the handler deferred
  // its answer: then later() is true and AnswerLater finishes it.
  void Run();
  // On the strand: the deferred answer, `write` (empty when the handler dropped it); then
  // finishes the exchange.
  void AnswerLater(const std::function<void(ResponseWriter&)>& write);
  bool later() const { return later_; }

  const Request& request() const { return req_; }
  const http::request<http::string_body>& beast_request() const { return beast_req_; }
  const Header& headers() const { return headers_; }
  bool streaming() const { return streaming_.load(); }
  void Cancel() { req_.Ctx().Cancel(); }

 private:
  class Deferred;

  // The handler (or its deferred answer) has returned, `failed` when it threw (logged):
  // answers 500 or drops a broken response, and finishes.
  void Answer(bool failed);
  void LogThrow(const char* kind, std::string_view what) const noexcept;
  void Finish();
  // Drops the connection of a response that could not be finished.
  void Abandon(std::string_view what) noexcept;
  std::string ChunkOf(std::string_view data) const;

  std::shared_ptr<Conn> conn_;
  Core* core_;
  Request req_;
  http::request<http::string_body> beast_req_;
  bool keep_alive_;
  const bool inline_;
  bool head_method_;
  Header headers_;
  int status_ = 0;
  std::string body_;       // written but not yet sent
  size_t body_total_ = 0;  // everything written, for HEAD's Content-Length
  bool header_sent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool hijacked_ = false;
  std::atomic<bool> streaming_{false};
  std::weak_ptr<Deferred> deferred_;  // handed out by Defer
  bool deferred_taken_ = false;
  bool later_ = false;  // Run returned without an answer; AnswerLater gives it
};

// A connection upgraded to a WebSocket.
struct WsState : std::enable_shared_from_this<WsState> {
  WsState(std::shared_ptr<Core> core, tcp::socket sock);

  struct WriteOp {
    std::string data;
    bool close = false;
    bool drained = false;  // taken from `drain`: it fails the drain, and the stall times it
    websocket::close_reason reason;
    std::function<void(error_code)> done;
  };
  using DrainWaiter = Waiter<error_code>;

  void Register();
  void StartWrite();  // strand
  void CloseTcp();    // strand
  // Strand: begin draining `q` (WebSocket::Drain); `w` completes once it is over.
  void BeginDrain(std::shared_ptr<MessageQueue> q, base::Duration stall,
                  std::shared_ptr<DrainWaiter> w);

  std::shared_ptr<Core> core;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer rbuf;
  std::deque<WriteOp> wq;
  bool writing = false;
  bool tcp_closed = false;
  std::atomic<bool> close_called{false};

  // The queue being drained and how its end is reported; none outside a Drain.
  std::shared_ptr<MessageQueue> drain;
  std::shared_ptr<DrainWaiter> drain_done;
  // Set by the strand before it looks at `drain`, cleared by whoever then posts a look
  // again (Wake) or by the strand when it found a message: a put after an empty look is
  // never missed, and a put while writing posts nothing.
  std::atomic<bool> drain_idle{false};
  // The stall watch: one timer, moved on only when it fires early (a later message began
  // since it was set) rather than once per message.
  base::Duration stall{0};
  std::chrono::steady_clock::time_point write_began;
  asio::steady_timer stall_timer;
  bool stall_armed = false;
  bool stalled = false;

 private:
  bool PullDrain();  // strand: queue the drain's next message; false when none
  void FinishDrain(error_code ec);
  void WatchStall();
  void ArmStall(std::chrono::steady_clock::time_point at);
};

std::unique_ptr<WebSocket> MakeWebSocket(std::shared_ptr<WsState> st);

}  // namespace tarno::server::httpserver::detail
