/*
 * Runs a real SSH server and small TCP peers inside a test process, with a thread for each
 * accepted connection and channel. TestServer accepts on one thread and hands each socket to
 * Handle, which performs the handshake, serves the handler and records the outcome under mu_; the
 * Wait methods sleep on cv_ until enough outcomes exist. Destructors first stop whatever creates
 * threads and then join them, so a handler given to TestServer must outlive it.
 */
#include "internal/server/sshserver/server_testutil.h"

#include <cstdio>
#include <cstdlib>

namespace tarno::server::sshserver::testutil {

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "server_testutil: %s\n", what.c_str());
  std::abort();
}

// Port 0 lets the system pick a free port, so parallel tests do not collide; callers read the real
// one from Addr(). A failure aborts the process, so the result is never null.
std::unique_ptr<Listener> ListenLoopback() {
  auto ln = Listener::Listen("127.0.0.1:0");
  if (!ln) Die(ln.error().Text());
  return std::make_unique<Listener>(std::move(*ln));
}

}  // namespace

// ---- EchoHandler ----

EchoHandler::~EchoHandler() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void EchoHandler::OnChannelOpen(std::unique_ptr<NewChannel> ch) {
  if (!any_type_ && ch->Type() != "direct-tcpip") {
    ch->Reject(OpenFailure::kUnknownChannelType, "only direct-tcpip is permitted");
    return;
  }
  auto accepted = ch->Accept();
  if (!accepted) return;
  std::lock_guard lk(mu_);
  ++accepted_;
  // The thread is added while mu_ is held, so the destructor's swap sees either the whole entry or
  // none.
  threads_.emplace_back([this, c = std::move(*accepted)] { Serve(c); });
}

void EchoHandler::OnChannelRefused(std::string_view, std::string_view, OpenFailure code,
                                   std::string_view text) {
  std::lock_guard lk(mu_);
  // A shortage of channels, for example, is stored as "4 too many open channels".
  refusals_.push_back(std::to_string(static_cast<uint32_t>(code)) + " " + std::string(text));
}

std::vector<std::string> EchoHandler::Refusals() const {
  std::lock_guard lk(mu_);
  return refusals_;
}

int EchoHandler::Accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

void EchoHandler::Serve(std::shared_ptr<Channel> ch) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = ch->Read(buf);
    if (!n) break;
    if (!ch->Write(std::string_view(buf.data(), *n))) break;
  }
  (void)ch->CloseWrite();
  ch->Close();
}

void JoinHandler::Serve(std::shared_ptr<Channel> ch) {
  auto sock = Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)), target_);
  if (!sock) {
    ch->Close();
    return;
  }
  auto shared = std::make_shared<Socket>(std::move(*sock));
  // This thread copies channel to socket while the calling thread copies socket to channel.
  // Passing the client's EOF on as a half-close lets the target finish its reply.
  std::thread up([ch, shared] {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = ch->Read(buf);
      if (!n || !shared->WriteAll(std::string_view(buf.data(), *n))) break;
    }
    shared->ShutdownWrite();
  });
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = shared->Read(buf);
    if (!n || *n == 0 || !ch->Write(std::string_view(buf.data(), *n))) break;
  }
  (void)ch->CloseWrite();
  // The other thread still reads the channel, so Close waits until the client's direction has
  // ended too.
  up.join();
  ch->Close();
}

// ---- TcpEcho ----

TcpEcho::TcpEcho() : ln_(ListenLoopback()), addr_(ln_->Addr()) {
  accept_ = std::thread([this] {
    for (;;) {
      auto sock = ln_->Accept(base::Context::Background());
      if (!sock) return;
      std::lock_guard lk(mu_);
      conns_.emplace_back([s = std::make_shared<Socket>(std::move(*sock))] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          auto n = s->Read(buf);
          if (!n || *n == 0 || !s->WriteAll(std::string_view(buf.data(), *n))) break;
        }
        s->ShutdownWrite();
      });
    }
  });
}

TcpEcho::~TcpEcho() {
  // Closing the listener makes Accept fail and ends the accept thread. Once that is joined conns_
  // cannot grow, and the connection threads never take mu_, so joining them under the lock cannot
  // deadlock.
  ln_->Close();
  accept_.join();
  std::lock_guard lk(mu_);
  for (auto& t : conns_) t.join();
}

// ---- TestServer ----

TestServer::TestServer(ServerConfig cfg, ChannelHandler& handler, base::Duration grace)
    : cfg_(std::move(cfg)),
      handler_(handler),
      grace_(grace),
      ln_(ListenLoopback()),
      addr_(ln_->Addr()),
      stop_(base::Context::Background().WithCancel()) {
  accept_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  // Cancelling stop_ ends Accept, and also every handshake and Serve, since they run under it or a
  // context derived from it.
  stop_.Cancel();
  accept_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  // Handle takes mu_ to record its outcome, so joining with the lock held would deadlock.
  for (auto& t : conns) t.join();
}

void TestServer::AcceptLoop() {
  for (;;) {
    auto sock = ln_->Accept(stop_);
    if (!sock) return;
    std::lock_guard lk(mu_);
    conns_.emplace_back([this, s = std::make_shared<Socket>(std::move(*sock))] {
      Handle(std::move(*s));
    });
  }
}

void TestServer::Handle(Socket sock) {
  ConnOutcome out;
  auto conn = ServerConn::Handshake(
      stop_.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(grace_)),
      std::move(sock), cfg_);
  if (!conn) {
    out.error = conn.error().Text();
  } else {
    out.authenticated = true;
    out.user = (*conn)->User();
    out.info = (*conn)->Info();
    {
      std::lock_guard lk(mu_);
      // Copied, not moved: the same outcome is completed below and also goes into ended_.
      authenticated_.push_back(out);
      cv_.notify_all();
    }
    auto st = (*conn)->Serve(stop_, handler_);
    if (!st) out.error = st.error().Text();
    // Read again because re-keying during Serve raises kex_count, for instance from 1 to 2.
    out.info = (*conn)->Info();
  }
  std::lock_guard lk(mu_);
  ended_.push_back(std::move(out));
  cv_.notify_all();
}

std::vector<ConnOutcome> TestServer::WaitEnded(size_t n, base::Duration timeout) {
  std::unique_lock lk(mu_);
  // A timeout is not reported: the list then holds fewer than n entries, so callers must check its
  // size. It can also hold more than n.
  cv_.wait_for(lk, timeout, [&] { return ended_.size() >= n; });
  return ended_;
}

std::vector<ConnOutcome> TestServer::WaitAuthenticated(size_t n, base::Duration timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return authenticated_.size() >= n; });
  return authenticated_;
}

}  // namespace tarno::server::sshserver::testutil
