// tarno-fakeagent: a stand-in agent on the real link code, for tests and benchmarks.
//
// One session (default): dials, says Hello, prints every snapshot as a JSON line on
// standard output ({"event":"snapshot","snapshot":{...}}), sends reports, answers tunnels,
// and when the connection ends prints {"event":"closed","code":N,"reason":"...",...} and
// exits 0 (2 when no connection could be made, 1 for bad flags; --help prints the usage
// and exits 0). Standard error carries a log line per event ("snapshot epoch=...",
// "closed code=... reason=...").
//
// With --guest-sshd DIR (root only) each VM is a guest with a real sshd (guest.h): its host
// key is reported, its certificate awaited, and "guest ssh ready vm=... addr=..." logged
// once it listens.
//
// Load mode (--load-credentials FILE): one agent per credential line, reconnecting after
// --reconnect (each session ended by the agent after --hold, when given); every snapshot
// received prints {"host":"...","epoch":N,"t_ns":T} where T is the steady clock
// (CLOCK_MONOTONIC) in nanoseconds, and standard error says "sessions opened count=N" each
// time as many sessions have opened as there are agents. Runs until --duration passes or
// SIGINT/SIGTERM. With --changing-metrics --report-interval 1s every host's live state
// changes each second (the live-state benchmark's online hosts).
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/signals.h"
#include "internal/flags/flags.h"
#include "tools/fakeagent/agent.h"

namespace tarno::tools::fakeagent {
namespace {

struct Flags {
  Config cfg;
  std::string reports_file;
  std::string load_file;
  LoadOptions load;
  base::Duration duration{0};
  GuestOptions guests;
};

// A flag whose text `parse` turns into `*field`; its refusal is the flag's.
template <typename T, typename Parse>
void Parsed(flags::FlagSet& fs, std::string name, std::string usage, Parse parse, T* field) {
  fs.Func(std::move(name), std::move(usage), [parse, field](std::string_view v) -> base::Status {
    auto r = parse(v);
    if (!r) return base::Fail(r.error());
    *field = *r;
    return {};
  });
}

// Reads the flags; `out` receives a refusal's message and then the usage (the usage alone
// for --help, which fails with flags::ErrHelp).
base::Result<Flags> ParseFlags(const std::vector<std::string>& args,
                               const std::function<void(std::string_view)>& out) {
  Flags f;
  Config& c = f.cfg;
  bool no_report_on_snapshot = false;
  int64_t last_seen_epoch = 0;
  flags::FlagSet fs("tarno-fakeagent", out);
  fs.String(&c.addr, "addr", "the server's QUIC address, HOST:PORT (required)");
  fs.String(&c.pin, "pin", "SHA-256 of the server certificate, hex (required)");
  fs.String(&c.credential, "credential", "host credential sent in Hello");
  fs.String(&c.host_id, "host-id", "host_id field of Hello");
  fs.String(&c.agent_version, "agent-version", "facts.agent_version of Hello");
  fs.String(&c.provisioner, "provisioner", "provisioner of Hello");
  fs.Func("host-network", "a served host network (repeatable)", [&c](std::string_view v) {
    c.host_networks.emplace_back(v);
    return base::Status{};
  });
  fs.Int64(&last_seen_epoch, "last-seen-epoch", "last_seen_epoch of Hello");
  Parsed(fs, "opening", "hello, none, silent, report or oversize", ParseOpening, &c.opening);
  fs.Duration(&c.stream_delay, "stream-delay", "pause before the first byte of the up stream");
  fs.Duration(&c.hello_delay, "hello-delay", "pause between that byte and the rest of Hello");
  Parsed(fs, "afterwards",
         "after the first snapshot: run, stop-reading, end-up or undecodable (a frame that is "
         "no AgentMessage)",
         ParseAfterwards, &c.afterwards);
  fs.String(&f.reports_file, "reports", "reports as protobuf JSON, one per line, sent in order");
  fs.Duration(&c.report_interval, "report-interval", "tick between reports");
  fs.Bool(&no_report_on_snapshot, "no-report-on-snapshot", "report on ticks only");
  fs.Bool(&c.changing_metrics, "changing-metrics",
          "every report's host metrics differ from the last (with --report-interval 1s the "
          "host's live state changes each second)");
  fs.String(&c.tcp_target, "tcp-target", "where TCP tunnels connect, HOST:PORT");
  fs.String(&c.console_target, "console-target", "where console tunnels connect, HOST:PORT");
  fs.String(&f.guests.openssh_root, "guest-sshd",
            "guests with real sshds from the openssh-server tree DIR (needs root; see guest.h)");
  int64_t cloud_init_status = 0;
  fs.Int64(&cloud_init_status, "cloud-init-status", "exit status of the guests' cloud-init");
  fs.String(&f.load_file, "load-credentials", "load mode: one agent per credential line");
  fs.Duration(&f.load.ramp, "ramp", "load mode: pause between agent starts");
  fs.Duration(&f.load.reconnect, "reconnect", "load mode: pause before reconnecting");
  fs.Duration(&f.load.hold, "hold", "load mode: end each session this long after it opened");
  fs.Duration(&f.duration, "duration", "load mode: run this long (default until a signal)");
  auto rest = fs.Parse(args);
  if (!rest) return base::Fail(rest.error());
  // Refusals of the flags' combination read like the set's own: message, then usage.
  auto refuse = [&](std::string msg) -> base::Result<Flags> {
    out(msg + "\n");
    out(fs.Usage());
    return base::Fail(std::move(msg));
  };
  if (!rest->empty()) return refuse("unexpected argument " + base::Quote(rest->front()));
  if (last_seen_epoch < 0) return refuse("--last-seen-epoch must be >= 0");
  c.last_seen_epoch = static_cast<uint64_t>(last_seen_epoch);
  c.report_on_snapshot = !no_report_on_snapshot;
  if (cloud_init_status < 0 || cloud_init_status > 255) {
    return refuse("--cloud-init-status must be an exit status, 0 to 255");
  }
  f.guests.cloud_init_status = static_cast<int>(cloud_init_status);
  if (c.addr.empty() || c.pin.empty()) return refuse("--addr and --pin are required");
  if (c.report_interval <= base::Duration::zero()) return refuse("--report-interval must be > 0");
  return f;
}

base::Result<std::vector<std::string>> ReadLines(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  std::istringstream in(*text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

base::Result<std::vector<pb::Report>> ReadReports(const std::string& path) {
  auto lines = ReadLines(path);
  if (!lines) return base::Fail(lines.error());
  std::vector<pb::Report> out;
  for (size_t i = 0; i < lines->size(); ++i) {
    pb::Report r;
    auto st = google::protobuf::util::JsonStringToMessage((*lines)[i], &r);
    if (!st.ok()) return base::Failf("{} line {}: {}", path, i + 1, st.ToString());
    out.push_back(std::move(r));
  }
  return out;
}

std::mutex out_mu;

void PrintLine(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string ToJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, opts);
  return out;
}

std::string_view KindName(transport::CloseInfo::Kind k) {
  switch (k) {
    case transport::CloseInfo::Kind::kApplication:
      return "application";
    case transport::CloseInfo::Kind::kTransport:
      return "transport";
    case transport::CloseInfo::Kind::kIdleTimeout:
      return "idle_timeout";
    case transport::CloseInfo::Kind::kHandshakeTimeout:
      return "handshake_timeout";
    case transport::CloseInfo::Kind::kStatelessReset:
      return "stateless_reset";
  }
  return "unknown";
}

int RunOne(const base::Context& ctx, const Config& cfg) {
  Events ev;
  ev.snapshot = [](const pb::Snapshot& snap) {
    PrintLine("{\"event\":\"snapshot\",\"snapshot\":" + ToJSON(snap) + "}");
    base::LogInfo("snapshot", {{"epoch", snap.epoch()},
                               {"vms", snap.vms_size()},
                               {"exposures", snap.exposures_size()},
                               {"volumes", snap.volumes_size()},
                               {"upgrade", snap.agent_upgrade().version()}});
  };
  ev.tunnel = [](std::string_view kind, const std::string& vm_id, uint32_t port,
                 const std::string& refusal) {
    nlohmann::json j = {{"event", "tunnel"}, {"kind", kind}, {"vm_id", vm_id},
                        {"port", port},      {"refusal", refusal}};
    PrintLine(base::JsonDump(j));
    base::LogInfo("tunnel", {{"kind", kind}, {"vm", vm_id}, {"port", port}, {"refusal", refusal}});
  };
  auto end = RunSession(ctx, cfg, ev);
  if (!end) {
    base::LogError("dial failed", {{"err", end.error()}});
    return 2;
  }
  nlohmann::json j = {{"event", "closed"},         {"kind", KindName(end->kind)},
                      {"code", end->code},         {"reason", end->reason},
                      {"remote", end->remote}};
  PrintLine(base::JsonDump(j));
  base::LogInfo("closed", {{"kind", KindName(end->kind)},
                           {"code", end->code},
                           {"reason", end->reason},
                           {"remote", end->remote}});
  return 0;
}

int RunLoadMode(const base::Context& ctx, const Flags& f) {
  auto creds = ReadLines(f.load_file);
  if (!creds) {
    std::fprintf(stderr, "tarno-fakeagent: %s\n", creds.error().c_str());
    return 1;
  }
  base::LogInfo("load starting", {{"agents", creds->size()}});
  LoadEvents ev;
  ev.snapshot = [](const std::string& host, uint64_t epoch,
                   std::chrono::steady_clock::time_point at) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    PrintLine(fmt::format("{{\"host\":\"{}\",\"epoch\":{},\"t_ns\":{}}}", host, epoch, ns));
  };
  ev.ended = [](const std::string& host, const base::Error& err) {
    base::LogWarn("agent session ended", {{"host", host}, {"err", err}});
  };
  // One line each time as many sessions have opened as there are agents.
  ev.opened = [agents = creds->size()](uint64_t n) {
    if (n % agents == 0) base::LogInfo("sessions opened", {{"count", n}});
  };
  RunLoad(ctx, f.cfg, *creds, f.load, ev);
  return 0;
}

}  // namespace
}  // namespace tarno::tools::fakeagent

int main(int argc, char** argv) {
  using namespace tarno;
  using namespace tarno::tools::fakeagent;
  base::BlockSignals();
  std::string usage;
  auto parsed = ParseFlags({argv + 1, argv + argc}, [&usage](std::string_view s) { usage += s; });
  if (!parsed) {
    // A help request is answered on standard output and is no failure.
    if (base::Is(parsed.error(), flags::ErrHelp)) {
      std::fputs(usage.c_str(), stdout);
      base::ExitProcess(0);
    }
    std::fprintf(stderr, "tarno-fakeagent: %s", usage.c_str());  // the message, then the usage
    base::ExitProcess(1);
  }
  if (!parsed->reports_file.empty()) {
    auto reports = ReadReports(parsed->reports_file);
    if (!reports) {
      std::fprintf(stderr, "tarno-fakeagent: %s\n", reports.error().c_str());
      base::ExitProcess(1);
    }
    parsed->cfg.reports = std::move(*reports);
  }
  if (!parsed->guests.openssh_root.empty()) {
    auto guests = Guests::New(parsed->guests);
    if (!guests) {
      std::fprintf(stderr, "tarno-fakeagent: %s\n", guests.error().c_str());
      base::ExitProcess(1);
    }
    parsed->cfg.guests = std::move(*guests);
  }
  auto sig = base::SignalDispatcher::Start();
  if (!sig) {
    std::fprintf(stderr, "tarno-fakeagent: signals: %s\n", sig.error().c_str());
    base::ExitProcess(1);
  }
  base::Context ctx = base::Context::Background().WithCancel();
  if (parsed->duration > base::Duration::zero()) ctx = ctx.WithTimeout(parsed->duration);
  auto on_int = (*sig)->Subscribe(SIGINT, [ctx](int) { ctx.Cancel(); });
  auto on_term = (*sig)->Subscribe(SIGTERM, [ctx](int) { ctx.Cancel(); });
  int code = parsed->load_file.empty() ? RunOne(ctx, parsed->cfg) : RunLoadMode(ctx, *parsed);
  parsed->cfg.guests.reset();  // stops the guests' sshds
  base::FlushLogs();
  base::ExitProcess(code);
}
