// tarno-fakeagent: a stand-in agent on the real link code, for tests and benchmarks.
//
// One session (default): dials, says Hello, prints every snapshot as a JSON line on
// standard output ({"event":"snapshot","snapshot":{...}}), sends reports, answers tunnels,
// and when the connection ends prints {"event":"closed","code":N,"reason":"...",...} and
// exits 0 (2 when no connection could be made, 1 for bad flags). Standard error carries a
// log line per event ("snapshot epoch=...", "closed code=... reason=...").
//
// Load mode (--load-credentials FILE): one agent per credential line, reconnecting after
// --reconnect (each session ended by the agent after --hold, when given); every snapshot
// received prints {"host":"...","epoch":N,"t_ns":T} where T is the steady clock
// (CLOCK_MONOTONIC) in nanoseconds, and standard error says "sessions opened count=N" each
// time as many sessions have opened as there are agents. Runs until --duration passes or
// SIGINT/SIGTERM.
#include <cstdio>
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
#include "internal/base/signals.h"
#include "tools/fakeagent/agent.h"

namespace tarno::tools::fakeagent {
namespace {

constexpr char kUsage[] =
    "Usage: tarno-fakeagent --addr HOST:PORT --pin SHA256HEX [options]\n"
    "  --credential TEXT        host credential sent in Hello\n"
    "  --host-id ID             host_id field of Hello\n"
    "  --agent-version V        facts.agent_version of Hello\n"
    "  --provisioner P          provisioner of Hello (default fake)\n"
    "  --host-network NAME      a served host network (repeatable)\n"
    "  --last-seen-epoch N      last_seen_epoch of Hello\n"
    "  --opening MODE           hello, none, silent, report or oversize\n"
    "  --stream-delay DUR       pause before the first byte of the up stream\n"
    "  --hello-delay DUR        pause between that byte and the rest of Hello\n"
    "  --afterwards MODE        after the first snapshot: run, stop-reading, end-up or\n"
    "                           undecodable (a frame that is no AgentMessage)\n"
    "  --reports FILE           reports as protobuf JSON, one per line, sent in order\n"
    "  --report-interval DUR    tick between reports (default 10s)\n"
    "  --no-report-on-snapshot  report on ticks only\n"
    "  --tcp-target HOST:PORT   where TCP tunnels connect\n"
    "  --console-target HOST:PORT  where console tunnels connect\n"
    "  --load-credentials FILE  load mode: one agent per credential line\n"
    "  --ramp DUR               load mode: pause between agent starts (default 2ms)\n"
    "  --reconnect DUR          load mode: pause before reconnecting (default 1s)\n"
    "  --hold DUR               load mode: end each session this long after it opened\n"
    "  --duration DUR           load mode: run this long (default until a signal)\n";

struct Flags {
  Config cfg;
  std::string reports_file;
  std::string load_file;
  LoadOptions load;
  Duration duration{0};
};

base::Result<Flags> ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg.rfind("--", 0) != 0) return base::Failf("unexpected argument {:?}", arg);
    arg = arg.substr(2);
    if (arg == "no-report-on-snapshot") {
      f.cfg.report_on_snapshot = false;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) return base::Failf("flag --{} needs a value", arg);
      value = argv[++i];
    }
    auto duration = [&](Duration& out) -> base::Status {
      auto d = base::ParseDuration(value);
      if (!d) return base::Failw(d.error(), "--{}", arg);
      out = *d;
      return {};
    };
    base::Status st;
    if (arg == "addr") {
      f.cfg.addr = value;
    } else if (arg == "pin") {
      f.cfg.pin = value;
    } else if (arg == "credential") {
      f.cfg.credential = value;
    } else if (arg == "host-id") {
      f.cfg.host_id = value;
    } else if (arg == "agent-version") {
      f.cfg.agent_version = value;
    } else if (arg == "provisioner") {
      f.cfg.provisioner = value;
    } else if (arg == "host-network") {
      f.cfg.host_networks.push_back(value);
    } else if (arg == "last-seen-epoch") {
      f.cfg.last_seen_epoch = std::stoull(value);
    } else if (arg == "opening") {
      auto o = ParseOpening(value);
      if (!o) return base::Fail(o.error());
      f.cfg.opening = *o;
    } else if (arg == "reports") {
      f.reports_file = value;
    } else if (arg == "report-interval") {
      st = duration(f.cfg.report_interval);
    } else if (arg == "tcp-target") {
      f.cfg.tcp_target = value;
    } else if (arg == "console-target") {
      f.cfg.console_target = value;
    } else if (arg == "load-credentials") {
      f.load_file = value;
    } else if (arg == "ramp") {
      st = duration(f.load.ramp);
    } else if (arg == "reconnect") {
      st = duration(f.load.reconnect);
    } else if (arg == "hold") {
      st = duration(f.load.hold);
    } else if (arg == "stream-delay") {
      st = duration(f.cfg.stream_delay);
    } else if (arg == "hello-delay") {
      st = duration(f.cfg.hello_delay);
    } else if (arg == "afterwards") {
      auto a = ParseAfterwards(value);
      if (!a) return base::Fail(a.error());
      f.cfg.afterwards = *a;
    } else if (arg == "duration") {
      st = duration(f.duration);
    } else {
      return base::Failf("unknown flag --{}", arg);
    }
    if (!st) return base::Fail(st.error());
  }
  if (f.cfg.addr.empty() || f.cfg.pin.empty()) return base::Fail("--addr and --pin are required");
  if (f.cfg.report_interval <= Duration::zero()) return base::Fail("--report-interval must be > 0");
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
  auto flags = ParseFlags(argc, argv);
  if (!flags) {
    std::fprintf(stderr, "tarno-fakeagent: %s\n%s", flags.error().c_str(), kUsage);
    base::ExitProcess(1);
  }
  if (!flags->reports_file.empty()) {
    auto reports = ReadReports(flags->reports_file);
    if (!reports) {
      std::fprintf(stderr, "tarno-fakeagent: %s\n", reports.error().c_str());
      base::ExitProcess(1);
    }
    flags->cfg.reports = std::move(*reports);
  }
  auto sig = base::SignalDispatcher::Start();
  if (!sig) {
    std::fprintf(stderr, "tarno-fakeagent: signals: %s\n", sig.error().c_str());
    base::ExitProcess(1);
  }
  base::Context ctx = base::Context::Background().WithCancel();
  if (flags->duration > Duration::zero()) ctx = ctx.WithTimeout(flags->duration);
  auto on_int = (*sig)->Subscribe(SIGINT, [ctx](int) { ctx.Cancel(); });
  auto on_term = (*sig)->Subscribe(SIGTERM, [ctx](int) { ctx.Cancel(); });
  int code = flags->load_file.empty() ? RunOne(ctx, flags->cfg) : RunLoadMode(ctx, *flags);
  base::FlushLogs();
  base::ExitProcess(code);
}
