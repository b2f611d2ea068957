// A stand-in for tarno-agent on the real link code, for tests and benchmarks.
//
// RunSession dials the server with the pinned certificate, opens the up stream and says
// Hello with a given credential (or misbehaves on purpose, see Opening), then until the
// connection ends: reads snapshots from the down stream, sends a report after each snapshot
// and on every tick (scripted reports in order, the last one repeated; or one synthesised
// from the latest snapshot), and answers tunnels by connecting to a local TCP address and
// passing bytes both ways. It runs no VMs; with Guests (guest.h) a real sshd per VM stands
// in for each guest's SSH side.
//
// RunLoad runs many such agents in one process, each reconnecting after a short pause (and,
// with a hold time, ending each session itself after it).
//
// Thread-safety: RunSession and RunLoad may run on any number of threads at once; the
// callbacks in Events are called from the session's threads (one at a time per session).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/pb/pb.h"
#include "internal/transport/quic.h"
#include "tools/fakeagent/guest.h"

namespace tarno::tools::fakeagent {

// How the agent opens its session.
enum class Opening {
  kHello,        // up stream, Hello (the normal agent)
  kNoStream,     // opens no stream at all
  kSilent,       // opens the up stream and sends nothing
  kReportFirst,  // sends a Report where Hello belongs
  kOversize,     // announces a first frame one byte above the frame limit
};

base::Result<Opening> ParseOpening(std::string_view text);

// What the agent does once its first snapshot has arrived.
enum class Afterwards {
  kRun,               // reports and reads on (the normal agent)
  kStopReading,       // never reads the down stream again
  kEndUpStream,       // ends its up stream cleanly and sends nothing more
  kUndecodableFrame,  // sends a frame whose body is no AgentMessage
};

base::Result<Afterwards> ParseAfterwards(std::string_view text);

struct Config {
  std::string addr;  // the server's QUIC address, host:port
  std::string pin;   // the server certificate's fingerprint
  std::string credential;
  std::string host_id;  // sent in Hello; the server goes by the credential
  std::string agent_version;
  std::string provisioner = "fake";
  std::vector<std::string> host_networks;
  uint64_t last_seen_epoch = 0;
  Opening opening = Opening::kHello;
  // With Opening::kHello: a pause before the first byte on the up stream (the server sees
  // no stream until then), and one between that byte and the rest of the Hello frame.
  base::Duration stream_delay{0};
  base::Duration hello_delay{0};
  Afterwards afterwards = Afterwards::kRun;

  // Reports in order, one per step, the last repeated. Empty: each report lists the VMs of
  // the latest snapshot as running and ready (tombstoned ones as destroyed).
  std::vector<pb::Report> reports;
  base::Duration report_interval = std::chrono::seconds(10);
  // Whether a report follows every snapshot (besides the ticks).
  bool report_on_snapshot = true;
  // Each report's host metrics differ from the last one's (uptime in seconds since the
  // session opened, and a load that moves with it), so that every report changes what the
  // server shows of the host: with a tick of a second, its live state changes each second.
  bool changing_metrics = false;

  // Where tunnels connect ("host:port"); empty refuses them.
  std::string tcp_target;
  std::string console_target;

  // When set, the VMs are guests with real sshds (guest.h): they make every report, and a
  // TCP tunnel to a VM's port 22 reaches that VM's sshd.
  std::shared_ptr<Guests> guests;
};

struct Events {
  // The connection is up and the opening written.
  std::function<void()> opened;
  std::function<void(const pb::Snapshot&)> snapshot;
  std::function<void(const pb::Report&)> report_sent;
  // A tunnel request and the answer given ("" when accepted).
  std::function<void(std::string_view kind, const std::string& vm_id, uint32_t port,
                     const std::string& refusal)>
      tunnel;
  // An accepted tunnel ended: both directions are over and the local connection is closed.
  std::function<void(std::string_view kind, const std::string& vm_id)> tunnel_ended;
};

// One session. Returns how the connection ended; an error when no connection was made.
// Ending `ctx` closes the connection with code 0.
base::Result<transport::CloseInfo> RunSession(const base::Context& ctx, const Config& cfg,
                                              const Events& events);

// A report of every VM in `snap` as the synthesised default does it.
pb::Report SynthesiseReport(const pb::Snapshot& snap);

// Host metrics for the `n`th report of a session (n from 1) opened `up` ago; no two
// consecutive reports get the same.
pb::HostMetrics ChangingMetrics(uint64_t n, base::Duration up);

struct LoadOptions {
  base::Duration reconnect = std::chrono::seconds(1);  // pause before an agent dials again
  base::Duration ramp = std::chrono::milliseconds(2);  // pause between agents' first dials
  base::Duration hold{0};  // > 0: each session ends (code 0) this long after it opened
};

struct LoadEvents {
  // A snapshot arrived: the host id, its epoch and the steady-clock time of its arrival.
  std::function<void(const std::string& host, uint64_t epoch,
                     std::chrono::steady_clock::time_point at)>
      snapshot;
  // A session ended (its close error) or could not be made.
  std::function<void(const std::string& host, const base::Error& err)> ended;
  // A session opened: the number opened so far by all agents together.
  std::function<void(uint64_t opened)> opened;
};

// Load mode: one agent per credential (host id taken from the credential), each running
// sessions one after the other until `ctx` ends; the agents start `ramp` apart, so that a
// listener's handshake backlog is not flooded.
void RunLoad(const base::Context& ctx, const Config& base_cfg,
             const std::vector<std::string>& credentials, const LoadOptions& opts,
             const LoadEvents& events);

}  // namespace tarno::tools::fakeagent
