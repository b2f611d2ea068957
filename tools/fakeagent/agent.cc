/*
 * Plays the host's side of a session with a server over QUIC: RunSession dials, opens the up
 * stream, writes the configured opening, then sends reports from the calling thread. Side threads
 * take the streams the server opens: the first brings snapshots, which pass through Steps to the
 * reporting loop, and later ones go to ServeTunnel. Everything in a session waits on the
 * connection's context, so closing the connection is what releases every thread. RunLoad repeats
 * such sessions, one thread per credential, until its own context ends.
 */
#include "tools/fakeagent/agent.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/transport/framing.h"
#include "internal/transport/tls.h"

namespace tarno::tools::fakeagent {

using SteadyClock = std::chrono::steady_clock;

// Answers one server-opened stream (tunnel.cc).
void ServeTunnel(std::shared_ptr<transport::Stream> s, const Config& cfg, const Events& events);

base::Result<Opening> ParseOpening(std::string_view text) {
  if (text == "hello") return Opening::kHello;
  if (text == "none") return Opening::kNoStream;
  if (text == "silent") return Opening::kSilent;
  if (text == "report") return Opening::kReportFirst;
  if (text == "oversize") return Opening::kOversize;
  return base::Failf("unknown opening {:?}: want hello, none, silent, report or oversize", text);
}

base::Result<Afterwards> ParseAfterwards(std::string_view text) {
  if (text == "run") return Afterwards::kRun;
  if (text == "stop-reading") return Afterwards::kStopReading;
  if (text == "end-up") return Afterwards::kEndUpStream;
  if (text == "undecodable") return Afterwards::kUndecodableFrame;
  return base::Failf("unknown afterwards {:?}: want run, stop-reading, end-up or undecodable",
                     text);
}

// Reports the wanted state as already reached: each live VM gets the power state the snapshot asks
// for, and each live volume is present at its wanted size.
pb::Report SynthesiseReport(const pb::Snapshot& snap) {
  pb::Report r;
  for (const pb::VMSpec& vm : snap.vms()) {
    if (vm.tombstoned()) {
      r.add_destroyed(vm.vm_id());
      continue;
    }
    pb::VMStatus& s = *r.add_vms();
    s.set_vm_id(vm.vm_id());
    s.set_power_state(vm.power_state());
    s.set_phase("ready");
  }
  for (const pb::VolumeSpec& v : snap.volumes()) {
    // Unlike a tombstoned VM, which is listed as destroyed, a tombstoned volume is reported only
    // by its absence.
    if (v.tombstoned()) continue;
    pb::VolumeStatus& s = *r.add_volumes();
    s.set_volume_id(v.volume_id());
    s.set_present(true);
    s.set_size_gb(v.size_gb());
  }
  // Echoes the epoch of the snapshot this report was built from.
  r.set_last_seen_epoch(snap.epoch());
  r.mutable_capacity()->set_vcpus(8);
  r.mutable_capacity()->set_mem_mb(16384);
  r.mutable_capacity()->set_disk_gb(200);
  return r;
}

// Consecutive values of n give different memory and load figures, so no report repeats the one
// before. Used and available memory always add up to 16384: n = 65 gives 1025 and 15359. load1
// cycles from 0.00 to 0.99, so n = 150 gives 0.50.
pb::HostMetrics ChangingMetrics(uint64_t n, base::Duration up) {
  pb::HostMetrics m;
  m.set_uptime_s(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  m.set_mem_used_mb(1024 + static_cast<int64_t>(n % 64));
  m.set_mem_available_mb(15360 - static_cast<int64_t>(n % 64));
  m.set_load1(static_cast<double>(n % 100) / 100.0);
  m.set_load5(0.5);
  m.set_load15(0.25);
  m.set_disk_used_gb(10);
  m.set_disk_free_gb(190);
  return m;
}

namespace {

// The step loop's view of the session: the latest snapshot and whether a step is due.
class Steps {
 public:
  // Only the newest snapshot is kept, so several that arrive between two steps lead to one report.
  void Snapshot(const pb::Snapshot& snap, bool wake) {
    std::lock_guard lk(mu_);
    latest_ = snap;
    // A wake not yet consumed survives a later snapshot that asks for none.
    wake_ = wake_ || wake;
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // The snapshot to report on, when a step is due by `tick`; nullopt once stopped.
  std::optional<pb::Snapshot> Next(SteadyClock::time_point& tick, base::Duration interval) {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait_until(lk, tick, [&] { return wake_ || stopped_; });
      // Tested first, so a stop wins over a pending wake or a tick that is due.
      if (stopped_) return std::nullopt;
      if (wake_) {
        // A step caused by a wake leaves `tick` alone, so the periodic schedule does not shift.
        wake_ = false;
      } else if (SteadyClock::now() >= tick) {
        tick += interval;
        // Missed ticks are skipped, not made up in a burst. With an interval of 10 s, a tick at
        // 100 and the clock at 125, the first sum gives 110, which is past, so the next tick is
        // 135.
        if (tick <= SteadyClock::now()) tick = SteadyClock::now() + interval;
      } else {
        continue;
      }
      // The snapshot stays in place after being returned, so later ticks report on the same one
      // until a newer one arrives.
      if (latest_) return latest_;  // nothing is reported before the first snapshot
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<pb::Snapshot> latest_;
  bool wake_ = false;
  bool stopped_ = false;
};

pb::AgentMessage HelloMessage(const Config& cfg) {
  pb::AgentMessage msg;
  pb::Hello& h = *msg.mutable_hello();
  h.set_host_id(cfg.host_id);
  h.set_hostname("fakeagent");
  h.set_os("linux");
  h.set_arch("amd64");
  h.set_provisioner(cfg.provisioner);
  h.set_last_seen_epoch(cfg.last_seen_epoch);
  h.set_credential(cfg.credential);
  pb::HostFacts& f = *h.mutable_facts();
  f.set_os_id("debian");
  f.set_os_pretty("Debian GNU/Linux 12 (bookworm)");
  f.set_os_version("12");
  f.set_kernel("6.1.0-fake");
  f.set_cpu_model("Fake CPU");
  f.set_virt("none");
  f.set_agent_version(cfg.agent_version);
  for (const auto& n : cfg.host_networks) h.add_host_networks(n);
  return msg;
}

// Collects what is written, to send it in pieces.
class Collect final : public transport::Writer {
 public:
  base::Status Write(std::string_view data) override {
    bytes.append(data);
    return {};
  }
  std::string bytes;
};

// Hello as the normal agent sends it, or spread out in time as the delays ask.
base::Status SendHello(const base::Context& ctx, transport::Stream& up, const Config& cfg) {
  // Without delays the frame goes out through a single WriteMsg; either delay alone is enough to
  // take the split path below.
  if (cfg.stream_delay <= base::Duration::zero() && cfg.hello_delay <= base::Duration::zero()) {
    return transport::WriteMsg(up, HelloMessage(cfg));
  }
  // The whole frame is built in memory first, so that it can be cut after its first byte, inside
  // the length header.
  Collect frame;
  if (auto st = transport::WriteMsg(frame, HelloMessage(cfg)); !st) return st;
  // A QUIC peer learns of a stream only when something is sent on it, so this wait holds back the
  // stream itself. The second wait then leaves the server with an incomplete frame.
  if (ctx.WaitFor(cfg.stream_delay)) return base::Fail(*ctx.Err());
  std::string_view bytes = frame.bytes;
  if (auto st = up.Write(bytes.substr(0, 1)); !st) return st;
  if (ctx.WaitFor(cfg.hello_delay)) return base::Fail(*ctx.Err());
  return up.Write(bytes.substr(1));
}

// Writes what the opening asks for on `up`.
base::Status Open(const base::Context& ctx, transport::Stream& up, const Config& cfg) {
  switch (cfg.opening) {
    case Opening::kHello:
      return SendHello(ctx, up, cfg);
    case Opening::kReportFirst: {
      pb::AgentMessage msg;
      *msg.mutable_report() = cfg.reports.empty() ? pb::Report() : cfg.reports.front();
      return transport::WriteMsg(up, msg);
    }
    case Opening::kOversize: {
      // One more than the default frame limit, sent as a big-endian length with no body after it.
      // A length of 0x01000001 would go out as the bytes 01 00 00 01.
      const uint32_t n = transport::DefaultMaxFrame + 1;
      const std::array<char, 4> header = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                          static_cast<char>(n >> 8), static_cast<char>(n)};
      return up.Write(std::string_view(header.data(), header.size()));
    }
    case Opening::kSilent:
      // Half a header: the stream exists for the server, but no frame ever completes.
      return up.Write(std::string_view("\0\0", 2));
    case Opening::kNoStream:
      break;
  }
  return {};
}

}  // namespace

// Blocks until the connection has ended. Only a failed dial gives an error; any later end, whoever
// caused it, is returned as the close info.
base::Result<transport::CloseInfo> RunSession(const base::Context& ctx, const Config& cfg,
                                              const Events& events) {
  auto dialed = transport::Dial(ctx, cfg.addr, transport::ClientTLS(cfg.pin),
                                transport::SyncQUICConfig());
  if (!dialed) return base::Fail(dialed.error());
  std::shared_ptr<transport::Connection> conn = std::move(*dialed);
  // Ending the caller's context closes the connection, and that in turn ends `conn_ctx`, on which
  // the rest of the session waits.
  auto on_ctx = ctx.OnDone([conn] { conn->Close(0, ""); });
  const base::Context& conn_ctx = conn->Context();

  std::shared_ptr<transport::Stream> up;
  if (cfg.opening != Opening::kNoStream) {
    auto s = conn->OpenStream(conn_ctx);
    if (s) {
      up = *s;
      if (auto st = Open(conn_ctx, *up, cfg); !st) conn->Close(0, "");
    }
  }
  // Called once the opening has been tried, whether or not it succeeded, and also when no stream
  // was wanted. It runs on the calling thread, before any report is sent.
  if (events.opened) events.opened();

  Steps steps;
  // The callback refers to `steps`, which is declared first and so destroyed after this
  // registration.
  auto on_close = conn_ctx.OnDone([&steps] { steps.Stop(); });

  // The first stream the server opens is the down stream; every later one is a tunnel.
  std::mutex tunnels_mu;
  std::vector<std::thread> tunnels;
  std::thread reader;
  // Accepting has its own thread because the calling thread is busy with reports. It alone starts
  // `reader` and fills `tunnels`.
  std::thread acceptor([&] {
    auto down = conn->AcceptStream(conn_ctx);
    if (!down) return;
    reader = std::thread([&, d = *down] {
      for (;;) {
        pb::ServerMessage msg;
        if (!transport::ReadMsg(*d, msg, transport::DefaultMaxFrame)) return;
        if (!msg.has_snapshot()) continue;
        // The callback runs on the reader thread, before the snapshot is handed over, so it
        // precedes any report on that snapshot.
        if (events.snapshot) events.snapshot(msg.snapshot());
        steps.Snapshot(msg.snapshot(), cfg.report_on_snapshot);
        if (cfg.afterwards == Afterwards::kStopReading) {
          // The stream stays open and unread until the end: the server's writes back up.
          conn_ctx.Wait();
          return;
        }
      }
    });
    for (;;) {
      auto s = conn->AcceptStream(conn_ctx);
      if (!s) return;
      std::lock_guard lk(tunnels_mu);
      tunnels.emplace_back([&, s = *s] { ServeTunnel(s, cfg, events); });
    }
  });

  if (cfg.opening == Opening::kHello && up && cfg.afterwards != Afterwards::kRun) {
    // Wait for the first snapshot, then misbehave once and wait for the end.
    auto tick = SteadyClock::now() + std::chrono::hours(24);
    // Nothing is done here if the connection ends first. For stop-reading neither branch applies,
    // as the reader thread carries that out.
    if (steps.Next(tick, std::chrono::hours(24))) {
      if (cfg.afterwards == Afterwards::kEndUpStream) {
        (void)up->CloseWrite();
      } else if (cfg.afterwards == Afterwards::kUndecodableFrame) {
        // Four bytes of length, then a field tag of a wire type that does not exist.
        (void)up->Write(std::string_view("\0\0\0\x02\x0f\x0f", 6));
      }
    }
  } else if (cfg.opening == Opening::kHello && up) {
    const auto opened_at = SteadyClock::now();
    auto tick = opened_at + cfg.report_interval;
    size_t next = 0;
    uint64_t sent = 0;
    while (auto snap = steps.Next(tick, cfg.report_interval)) {
      pb::AgentMessage msg;
      // The guests model comes first, then the configured reports, and a synthesised report if
      // there are none. Configured reports go out in order and the last one repeats: three of them
      // are sent as 0, 1, 2, 2, 2.
      if (cfg.guests) {
        *msg.mutable_report() = cfg.guests->Step(*snap);
      } else if (cfg.reports.empty()) {
        *msg.mutable_report() = SynthesiseReport(*snap);
      } else {
        *msg.mutable_report() = cfg.reports[std::min(next++, cfg.reports.size() - 1)];
      }
      // Metrics are laid over the report whichever source it came from, replacing any it already
      // had.
      if (cfg.changing_metrics) {
        *msg.mutable_report()->mutable_metrics() =
            ChangingMetrics(++sent, SteadyClock::now() - opened_at);
      }
      // A failed write ends only the reporting; the session still waits below for the connection
      // to end.
      if (!transport::WriteMsg(*up, msg)) break;
      if (events.report_sent) events.report_sent(msg.report());
    }
  }

  conn_ctx.Wait();
  // The acceptor must be joined first: until it has finished, it may still assign `reader` or add
  // to `tunnels`. The threads use locals of this function by reference, so all must end before it
  // returns.
  acceptor.join();
  if (reader.joinable()) reader.join();
  for (auto& t : tunnels) t.join();
  return *conn->GetCloseInfo();
}

void RunLoad(const base::Context& ctx, const Config& base_cfg,
             const std::vector<std::string>& credentials, const LoadOptions& opts,
             const LoadEvents& events) {
  // Counts opened sessions, not agents, so a reconnect raises it again.
  std::atomic<uint64_t> opened{0};
  std::vector<std::thread> agents;
  agents.reserve(credentials.size());
  for (const std::string& cred : credentials) {
    // The first agent starts at once and each later one after a further ramp. If the context ends
    // meanwhile, no more are started, but those running are still joined.
    if (!agents.empty() && ctx.WaitFor(opts.ramp)) break;
    Config cfg = base_cfg;
    cfg.credential = cred;
    // The host id is the credential up to its first dot, so "h1.abc" gives "h1"; without a dot it
    // is the whole text.
    cfg.host_id = cred.substr(0, cred.find('.'));
    agents.emplace_back([&ctx, &opts, &events, &opened, cfg = std::move(cfg)] {
      Events ev;
      ev.snapshot = [&](const pb::Snapshot& snap) {
        if (events.snapshot) events.snapshot(cfg.host_id, snap.epoch(), SteadyClock::now());
      };
      // The hold starts once the session is open; ending the session closes the connection.
      base::Context session = ctx;
      // Both live outside the callback so that the hold lasts after `opened` returns. RunSession
      // calls `opened` on this same thread, so they need no lock.
      base::Context held = ctx;
      base::Context::Registration hold_end;
      ev.opened = [&] {
        const uint64_t n = ++opened;
        if (events.opened) events.opened(n);
        if (opts.hold > base::Duration::zero()) {
          held = session.WithTimeout(opts.hold);
          // Cancels only this round's session, not `ctx`, so the agent goes on to reconnect. The
          // copy ties the callback to this session even after the variable is reassigned.
          hold_end = held.OnDone([s = session] { s.Cancel(); });
        }
      };
      while (!ctx.Done()) {
        // Each round needs a new context, as the previous one has been cancelled.
        session = ctx.WithCancel();
        auto end = RunSession(session, cfg, ev);
        hold_end.Reset();
        session.Cancel();
        // A session ended by the overall stop is not passed to `ended`.
        if (ctx.Done()) return;
        // Covers both outcomes: the close info's error after a session, or the dial error when
        // there was none.
        if (events.ended) events.ended(cfg.host_id, end ? end->error : end.error());
        ctx.WaitFor(opts.reconnect);
      }
    });
  }
  for (auto& t : agents) t.join();
}

}  // namespace tarno::tools::fakeagent
