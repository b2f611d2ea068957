#include <algorithm>
#include <charconv>
#include <exception>
#include <iterator>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/server/httpserver/internal.h"

namespace tarno::server::httpserver::detail {

Exchange::Exchange(std::shared_ptr<Conn> conn, Core* core, Request&& req,
                   http::request<http::string_body>&& beast_req, bool keep_alive,
                   bool inline_run)
    : conn_(std::move(conn)), core_(core), req_(std::move(req)),
      beast_req_(std::move(beast_req)), keep_alive_(keep_alive), inline_(inline_run),
      head_method_(req_.Method() == "HEAD") {
  // The decorator's fields and a handler's few: room for them at once.
  headers_.Reserve(8);
}

// The answer a handler gives after it returned. Whoever flips `open_` first settles the
// exchange: Send or the destructor hand it to the connection's strand, which counts the
// handler out; Run takes it back (Withdraw) when the handler threw before answering.
class Exchange::Deferred final : public DeferredResponse {
 public:
  // `core` is kept: the last reference may go on any thread, after the server.
  Deferred(std::shared_ptr<Core> core, std::shared_ptr<Exchange> ex)
      : core_(std::move(core)), ex_(std::move(ex)) {}
  ~Deferred() override {
    if (open_.exchange(false)) ex_->conn_->Resume(ex_, nullptr);
  }

  void Send(std::function<void(ResponseWriter&)> write) override {
    if (!open_.exchange(false)) return;
    if (!write) write = [](ResponseWriter&) {};
    ex_->conn_->Resume(ex_, std::move(write));
  }

  void RunBlocking(std::function<void()> work) override {
    // From an I/O thread, handed to a worker once that thread is through the events it has
    // in hand: requests among them that join the same work (a shared ping) then share one
    // hand-off and one thread woken.
    if (core_->ioc.get_executor().running_in_this_thread()) {
      asio::defer(core_->ioc.get_executor(), [core = core_, work = std::move(work)]() mutable {
        core->pool->Submit(std::move(work));
      });
      return;
    }
    core_->pool->Submit(std::move(work));
  }

  void RunOnIOThread(std::function<void()> task) override {
    // Not posted only when the I/O threads are gone (then `task` is left as it was).
    if (!core_->Post(core_->ioc.get_executor(), std::move(task))) task();
  }

  // True when the answer was neither sent nor dropped: it is the caller's to give now.
  bool Withdraw() { return open_.exchange(false); }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Exchange> ex_;
  std::atomic<bool> open_{true};
};

std::shared_ptr<DeferredResponse> Exchange::Defer() {
  // Only the I/O thread has nothing better to do than return; a worker may just block.
  if (!inline_ || deferred_taken_ || hijacked_) return nullptr;
  deferred_taken_ = true;
  auto d = std::make_shared<Deferred>(core_->shared_from_this(), shared_from_this());
  deferred_ = d;
  return d;
}

void Exchange::Run() {
  const char* failure = nullptr;
  std::string what;
  try {
    if (core_->opts.decorate) core_->opts.decorate(req_, headers_);
    core_->handler(*this, req_);
  } catch (const std::exception& e) {
    failure = "exception";
    what = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) LogThrow(failure, what);
  if (deferred_taken_) {
    auto d = deferred_.lock();
    if (!failure || !d || !d->Withdraw()) {
      // Answered later (or already): the deferred answer finishes and counts out.
      later_ = true;
      return;
    }
  }
  Core::HandlerCountedOut done{core_};
  Answer(failure != nullptr);
}

void Exchange::AnswerLater(const std::function<void(ResponseWriter&)>& write) {
  bool failed = true;
  if (!write) {
    try {
      base::LogError("http handler dropped its deferred answer", {{"path", req_.Path()}});
    } catch (...) {
    }
  } else {
    try {
      write(*this);
      failed = false;
    } catch (const std::exception& e) {
      LogThrow("exception", e.what());
    } catch (...) {
      LogThrow("unknown exception", "");
    }
  }
  Answer(failed);
}

void Exchange::LogThrow(const char* kind, std::string_view what) const noexcept {
  try {
    base::LogError("http handler threw", {{"path", req_.Path()}, {"kind", kind}, {"what", what}});
  } catch (...) {
  }
}

void Exchange::Answer(bool failed) {
  try {
    if (failed) {
      // A handler must not throw; answer 500 when nothing went out yet, else drop the
      // connection so the client sees the response is incomplete.
      if (!header_sent_ && !hijacked_) {
        headers_ = core_->CoreErrorHeaders(req_);
        status_ = 500;
        body_ = "internal error\n";
        body_total_ = body_.size();
        if (head_method_) body_.clear();
      } else {
        broken_ = true;
      }
    }
    Finish();
  } catch (const std::exception& e) {
    // No answer can be made (the decorator throws too, say); the client sees the
    // connection end rather than an answer without the server's headers.
    Abandon(e.what());
  } catch (...) {
    Abandon("unknown exception");
  }
  conn_.reset();
}

void Exchange::Abandon(std::string_view what) noexcept {
  try {
    base::LogError("http response failed", {{"path", req_.Path()}, {"err", what}});
  } catch (...) {
  }
  try {
    Cancel();
    if (!hijacked_) conn_->ForceClose();
  } catch (...) {
  }
}

void Exchange::WriteHeader(int status) {
  if (status_ != 0 || header_sent_) return;
  if (status < 200 || status > 999) {
    base::LogError("http handler set an invalid status", {{"status", status}, {"path", req_.Path()}});
    status = 500;
  }
  status_ = status;
}

base::Status Exchange::Write(std::string_view data) {
  if (hijacked_ || broken_) return base::Fail(ErrConnectionClosed);
  body_total_ += data.size();
  if (!head_method_) body_.append(data);
  return {};
}

std::string Exchange::ChunkOf(std::string_view data) const {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

base::Status Exchange::Flush() {
  if (hijacked_ || broken_) return base::Fail(ErrConnectionClosed);
  // On the strand a write could not be waited for: everything goes out at the end.
  if (inline_) return {};
  std::string head;  // the response head the first time, then the chunk's size line
  if (!header_sent_) {
    header_sent_ = true;
    int status = status_ ? status_ : 200;
    headers_.Del("Content-Length");
    headers_.Del("Transfer-Encoding");
    std::string extra;
    if (req_.VersionMinor() >= 1) {
      chunked_ = true;
      extra = "Transfer-Encoding: chunked\r\n";
    } else {
      // An HTTP/1.0 client learns the end of a stream from the connection's end.
      keep_alive_ = false;
    }
    if (!keep_alive_ || core_->draining) headers_.Set("Connection", "close");
    head = SerializeHead(status, headers_, extra);
    streaming_ = true;
    // A stream that starts while the server drains ends at once: its handler sees the
    // context end after this flush.
    if (core_->draining) Cancel();
  }
  std::string_view tail;
  if (!body_.empty() && chunked_) {
    fmt::format_to(std::back_inserter(head), "{:x}\r\n", body_.size());
    tail = "\r\n";
  }
  if (head.empty() && body_.empty()) return {};
  // Sent from where it lies; the body's buffer is kept for the next flush.
  auto ec = conn_->WriteAndWait({head, body_, tail});
  body_.clear();
  if (ec) {
    broken_ = true;
    Cancel();
    return base::Fail(ErrConnectionClosed);
  }
  return {};
}

void Exchange::Finish() {
  Cancel();  // the request is over, whatever the handler left running
  if (hijacked_) return;
  if (broken_) {
    conn_->ForceClose();
    return;
  }
  bool keep = keep_alive_ && !core_->draining && !EqualFold(headers_.Get("Connection"), "close");
  if (header_sent_) {
    std::string tail;
    if (chunked_ && !head_method_) {
      if (!body_.empty()) tail = ChunkOf(body_);
      tail += "0\r\n\r\n";
    } else if (!chunked_) {
      tail = std::move(body_);
      keep = false;
    }
    conn_->Finish(std::move(tail), {}, keep, inline_ && !later_);
    return;
  }
  int status = status_ ? status_ : 200;
  bool bodiless = status == 204 || status == 304;
  headers_.Del("Transfer-Encoding");
  // "Content-Length: <20 digits at most>\r\n", formatted in place.
  char length_line[48];
  std::string_view extra;
  if (bodiless) {
    headers_.Del("Content-Length");
    body_.clear();
  } else if (head_method_ && body_total_ == 0 && headers_.Has("Content-Length")) {
    // A HEAD handler that announces the length of the body it would send.
  } else {
    headers_.Del("Content-Length");
    constexpr std::string_view kName = "Content-Length: ";
    char* p = std::copy(kName.begin(), kName.end(), length_line);
    p = std::to_chars(p, length_line + sizeof length_line - 2, body_total_).ptr;
    *p++ = '\r';
    *p++ = '\n';
    extra = std::string_view(length_line, static_cast<size_t>(p - length_line));
  }
  if (!keep) headers_.Set("Connection", "close");
  std::string head = SerializeHead(status, headers_, extra);
  conn_->Finish(std::move(head), std::move(body_), keep, inline_ && !later_);
}

}  // namespace tarno::server::httpserver::detail
