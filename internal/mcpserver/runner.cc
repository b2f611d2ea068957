// Runner's commands. File transfer is in sftp.cc.
#include "internal/mcpserver/runner.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <array>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "internal/mcpserver/cappedbuf.h"

namespace tarno::mcpserver {

namespace {

// How long one read of standard output may wait before standard error gets its turn: both
// must be drained, or a command that fills one while we wait on the other stalls.
constexpr int kSliceMs = 50;
constexpr size_t kReadChunk = 64 * 1024;

// Signal names as the SSH protocol carries them, with their numbers on Linux.
int SignalNumber(std::string_view name) {
  static const std::map<std::string_view, int> kSignals = {
      {"HUP", 1},  {"INT", 2},  {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},  {"FPE", 8},
      {"KILL", 9}, {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14},
      {"TERM", 15},
  };
  auto it = kSignals.find(name);
  return it == kSignals.end() ? 0 : it->second;
}

// What the channel's callbacks learn; read on the same thread after the loop.
struct ChannelEnd {
  std::optional<std::string> signal;
};

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* userdata) {
  static_cast<ChannelEnd*>(userdata)->signal = signal ? signal : "";
}

base::Error SessionError(ssh_session s) {
  const char* text = ssh_get_error(s);
  return base::Error(text && *text ? text : "ssh session failed");
}

// Owns an open channel; closes and frees it.
struct Channel {
  ssh_channel ch = nullptr;
  ~Channel() {
    if (ch == nullptr) return;
    if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
    ssh_channel_free(ch);
  }
};

// The command's run after the channel opened: its exit status, or why there is none.
base::Result<int64_t> Run(ssh_session s, ssh_channel ch, std::string_view cmd, CappedBuf& out,
                          CappedBuf& err, ChannelEnd& end) {
  const std::string command(cmd);
  if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) return base::Fail(SessionError(s));
  // Nothing is sent: the command's standard input is empty.
  if (ssh_channel_send_eof(ch) != SSH_OK) return base::Fail(SessionError(s));
  std::array<char, kReadChunk> buf;
  for (;;) {
    const int n = ssh_channel_read_timeout(ch, buf.data(), buf.size(), 0, kSliceMs);
    if (n == SSH_ERROR) {
      if (ssh_channel_is_closed(ch) && ssh_is_connected(s)) break;  // closed without an end of data
      return base::Fail(SessionError(s));
    }
    if (n > 0) out.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    const int m = ssh_channel_read_nonblocking(ch, buf.data(), buf.size(), 1);
    if (m == SSH_ERROR) return base::Fail(SessionError(s));
    if (m > 0) err.Write(std::string_view(buf.data(), static_cast<size_t>(m)));
    if (n <= 0 && m <= 0 && ssh_channel_is_eof(ch)) break;
  }
  const int status = ssh_channel_get_exit_status(ch);
  if (end.signal) return 128 + SignalNumber(*end.signal);
  if (status >= 0) return status;
  if (!ssh_is_connected(s)) return base::Fail(SessionError(s));
  return base::Fail("the session ended without an exit status or signal");
}

}  // namespace

std::shared_ptr<Runner> NewRunner(std::shared_ptr<VMDialer> d) {
  return std::make_shared<Runner>(std::move(d));
}

base::Result<std::string> Runner::ConnectName(const base::Context& ctx, std::string_view vm_name) {
  return dial_->ConnectName(ctx, vm_name);
}

base::Result<ExecResult> Runner::Exec(const base::Context& ctx, std::string_view vm_name,
                                      std::string_view cmd, base::Duration timeout) {
  const base::Context run = ctx.WithTimeout(timeout);
  auto conn = dial_->Dial(run, vm_name);
  if (!conn) return base::Fail(conn.error());
  server::vmssh::Conn& c = **conn;
  // Ending the socket is what stops a command libssh is blocked on; the registration is
  // gone before the connection is.
  auto stop = run.OnDone([&c] { c.Shutdown(); });
  auto timed_out = [&] {
    return base::Failf("exec timed out after {}", base::FormatDuration(timeout));
  };

  ssh_session s = c.Session();
  CappedBuf out;
  CappedBuf err;
  ChannelEnd end;
  base::Result<int64_t> outcome = 0;
  {
    Channel ch{ssh_channel_new(s)};
    if (ch.ch == nullptr || ssh_channel_open_session(ch.ch) != SSH_OK) {
      base::Error cause = SessionError(s);
      stop.Reset();
      if (c.WasShutDown()) return timed_out();
      return base::Fail(base::Error::Wrap("ssh session", cause));
    }
    ssh_channel_callbacks_struct cb{};
    cb.userdata = &end;
    cb.channel_exit_signal_function = OnExitSignal;
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(ch.ch, &cb);
    outcome = Run(s, ch.ch, cmd, out, err, end);
    ssh_remove_channel_callbacks(ch.ch, &cb);
  }
  stop.Reset();
  if (!outcome && c.WasShutDown()) return timed_out();
  ExecResult r;
  r.Truncated = out.Truncated() || err.Truncated();
  r.Stdout = out.Take();
  r.Stderr = err.Take();
  if (!outcome) {
    // The output gathered so far rides on the error (As<ExecResult>).
    return base::Fail(base::Error::WithPayload(fmt::format("exec: {}", outcome.error().Text()),
                                               std::move(r), outcome.error()));
  }
  r.ExitCode = *outcome;
  return r;
}

}  // namespace tarno::mcpserver
