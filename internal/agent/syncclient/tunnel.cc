// Console and TCP tunnels: the first frame of each server-opened stream says which.
#include "internal/agent/syncclient/tunnel.h"

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "internal/pb/pb.h"
#include "internal/transport/framing.h"
#include "internal/transport/utf8.h"

namespace tarno::agent::syncclient {

using base::Context;

namespace {

// The largest piece a TCP tunnel copies at once.
constexpr size_t kCopyChunk = 32 * 1024;

// An accepted stream as the handlers see it. Its Close ends both directions for the
// server: reading is cancelled with code 0 and the sending side is closed; there is no
// half-close.
class TunnelStream final : public ByteStream {
 public:
  explicit TunnelStream(std::shared_ptr<transport::Stream> s) : s_(std::move(s)) {}

  base::Result<size_t> Read(std::span<char> buf) override { return s_->Read(buf); }
  base::Status Write(const Context& ctx, std::string_view data) override {
    return s_->Write(ctx, data);
  }
  // Idempotent.
  void Close() {
    s_->CancelRead(0);
    (void)s_->CloseWrite();  // fails only when the connection is gone, which ends it too
  }
  transport::Stream& raw() { return *s_; }

 private:
  std::shared_ptr<transport::Stream> s_;
};

// Writes one reply after making its texts valid UTF-8 (an error's text may quote anything).
// Its failure is ignored: the stream is closed right after in any case.
void Reply(transport::Stream& s, pb::AgentMessage& msg) {
  transport::MakeValidUtf8(msg);
  (void)transport::WriteMsg(s, msg);
}

void RefuseTCP(transport::Stream& s, const std::string& error) {
  pb::AgentMessage m;
  m.mutable_tcp_opened()->set_ok(false);
  m.mutable_tcp_opened()->set_error(error);
  Reply(s, m);
}

base::Logger& LogOf(Client& c) { return c.Logger != nullptr ? *c.Logger : base::Log(); }

base::Result<std::unique_ptr<GuestConn>> Dial(Client& c, const Context& ctx,
                                              const std::string& address) {
  if (c.dialGuest) return c.dialGuest(address);
  return DialGuestSSH(ctx, address);
}

// Copies `from` to `to` until either fails or `from` ends.
void CopyToGuest(TunnelStream& from, GuestConn& to) {
  std::array<char, kCopyChunk> buf;
  for (;;) {
    auto n = from.Read(buf);
    if (!n || !to.Write(std::string_view(buf.data(), *n))) return;
  }
}
void CopyFromGuest(const Context& ctx, GuestConn& from, TunnelStream& to) {
  std::array<char, kCopyChunk> buf;
  for (;;) {
    auto n = from.Read(buf);
    if (!n || *n == 0 || !to.Write(ctx, std::string_view(buf.data(), *n))) return;
  }
}

void HandleTCPStream(Client& c, const Context& ctx, TunnelStream& s, const std::string& vmID,
                     uint32_t port) {
  if (c.St == nullptr) return RefuseTCP(s.raw(), "vm not on this host");
  auto rec = c.St->Get(vmID);
  if (!rec) return RefuseTCP(s.raw(), "vm record unreadable on this host");
  if (!*rec) return RefuseTCP(s.raw(), "vm not on this host");
  const std::string ip = (*rec)->IP;  // on the agent bridge, never the named network's
  if (ip.empty()) return RefuseTCP(s.raw(), "vm has no address");
  if (port != 22) return RefuseTCP(s.raw(), "port not allowed");
  auto guest = Dial(c, ctx, ip);
  if (!guest) return RefuseTCP(s.raw(), guest.error().Text());
  GuestConn& g = **guest;

  pb::AgentMessage ok;
  ok.mutable_tcp_opened()->set_ok(true);
  if (!transport::WriteMsg(s.raw(), ok)) return;

  // Either direction's end, or the session's, ends both: no half-close.
  auto end_both = [&] {
    g.Close();
    s.Close();
  };
  auto reg = ctx.OnDone(end_both);
  std::jthread up([&] {
    CopyToGuest(s, g);
    end_both();
  });
  CopyFromGuest(ctx, g, s);
  end_both();
  up.join();
}

void HandleConsoleStream(Client& c, const Context& ctx, std::shared_ptr<transport::Stream> raw) {
  auto s = std::make_shared<TunnelStream>(raw);
  struct Closer {
    TunnelStream& s;
    ~Closer() { s.Close(); }
  } closer{*s};

  raw->SetReadDeadline(std::chrono::steady_clock::now() +
                       (c.FirstFrameTimeout.count() > 0 ? c.FirstFrameTimeout
                                                        : base::Duration(kFirstFrameTimeout)));
  pb::ServerMessage open;
  if (!transport::ReadMsg(*raw, open, transport::DefaultMaxFrame)) return;
  raw->SetReadDeadline(std::nullopt);

  if (open.has_tcp_open()) {
    return HandleTCPStream(c, ctx, *s, open.tcp_open().vm_id(), open.tcp_open().port());
  }
  if (!open.has_console_open()) return;
  const std::string vm = open.console_open().vm_id();
  if (c.Console == nullptr) {
    pb::AgentMessage m;
    m.mutable_console_opened()->set_error("console not supported by this agent");
    return Reply(*raw, m);
  }
  bool sent_ready = false;
  auto ready = [&]() -> base::Status {
    pb::AgentMessage m;
    m.mutable_console_opened()->set_ok(true);
    if (auto st = transport::WriteMsg(*raw, m); !st) return st;
    sent_ready = true;
    return {};
  };
  auto st = c.Console->Attach(ctx, vm, s, ready);
  if (st) return;
  if (!sent_ready) {
    // After ok the stream carries only console bytes: a refusal may go out only before.
    pb::AgentMessage m;
    m.mutable_console_opened()->set_error(st.error().Text());
    Reply(*raw, m);
  }
  LogOf(c).Debug("console session ended", {{"vm", vm}, {"err", st.error()}});
}

// The tunnel tasks of one session. Finished ones are joined as new ones start, so a long
// session keeps only the live ones.
class Tasks {
 public:
  ~Tasks() { JoinAll(); }

  void Start(std::function<void()> fn) {
    std::lock_guard l(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          })});
  }

  void JoinAll() {
    std::list<Task> all;
    {
      std::lock_guard l(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace

void ServeTunnels(Client& c, const Context& ctx,
                  const std::shared_ptr<transport::Connection>& conn) {
  // Tunnels end with the session: the run context ending, or the connection closing.
  Context tunnels = ctx.WithCancel();
  auto reg = conn->Context().OnDone([tunnels] { tunnels.Cancel(); });
  Tasks tasks;
  for (;;) {
    auto s = conn->AcceptStream(ctx);
    if (!s) break;
    tasks.Start([&c, tunnels, s = *s] { HandleConsoleStream(c, tunnels, s); });
  }
  tunnels.Cancel();
  tasks.JoinAll();
}

}  // namespace tarno::agent::syncclient
