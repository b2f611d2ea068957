// The server end of the agent link.
//
// One Service per process. Serve accepts agent connections from the QUIC listener and runs
// one session per connection (accepting never pauses; connections that have not sent their
// first frame are capped by closing the oldest of them): the agent must open its up stream
// and send Hello in time, with a host credential that verifies and is current; the session
// then records the connection as the host's live one (a newer admitted session of the same host closes the
// older with code 2), feeds the Hello into the registry and the store, pushes the host's
// whole desired state as a Snapshot on the down stream at once and after every hub wake-up,
// and applies every Report (credential re-checked first): registry update, write-through of
// observed values to the store, reaping of destroyed VMs and reclaimed volumes.
//
// Beside sessions the Service opens tunnels (a raw byte stream to a guest's console or TCP
// port over the host's live connection) and keeps agent upgrade offers, which ride in every
// snapshot until the agent says Hello with the offered version.
//
// Threads: Serve runs on the caller's task; every connection gets a session thread (a task
// of the Service's group, joined by the destructor). Every admitted session has one push
// task, which runs on the Service's push workers only while it has something to push: a
// worker is made whenever none is free, so a push blocked on a slow agent delays no other.
// Threads have stacks of a fixed size. A connection for which no thread can be made is
// closed (code 0) with a warning, and serving goes on. OpenConsole, OpenTCP, the upgrade-offer methods
// and SetHostCertSigner are safe from any thread (SetHostCertSigner belongs before Serve).
// The Service does not own the store, registry, hub, listener, clock or logger; they must
// outlive it. Its destructor closes every connection it still serves and waits for their
// sessions to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/taskgroup.h"
#include "internal/base/thread.h"
#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/hub/hub.h"
#include "internal/server/registry/registry.h"
#include "internal/server/store/store.h"
#include "internal/server/syncsvc/pushers.h"
#include "internal/server/syncsvc/tracker.h"
#include "internal/sshkey/key.h"
#include "internal/transport/io.h"
#include "internal/transport/quic.h"

namespace tarno::v1 {
class AgentMessage;
class AgentUpgrade;
class Hello;
class Report;
class ServerMessage;
class Snapshot;
class VMStatus;
class VolumeStatus;
}  // namespace tarno::v1

namespace tarno {
namespace pb = ::tarno::v1;
}  // namespace tarno

namespace tarno::server::syncsvc {

class PendingHellos;

// A tunnel was asked for a host without a live agent connection.
inline const base::Error ErrAgentOffline = base::Error::Sentinel("agent not connected");

// Time allowed for the up stream to appear and, once it has, again for Hello.
inline constexpr std::chrono::seconds HelloGrace{30};
// Deadline for writing one snapshot.
inline constexpr std::chrono::seconds DefaultWriteTimeout{30};
// Time allowed for a tunnel's whole opening exchange.
inline constexpr std::chrono::seconds ConsoleHandshakeTimeout{10};
// Connections that may be between accept and their first frame at once; a new one beyond
// it closes the one that has waited longest (code 1, "no hello before grace").
inline constexpr size_t DefaultMaxPendingHellos = 1024;
// Stacks of a session's threads. The deepest path (a report applied through SQLite, a host
// key certified with OpenSSL) stays below a quarter of these; thousands of sessions at the
// system's default would reserve gigabytes of address space and double the mappings.
inline constexpr size_t kSessionStackSize = 256 * 1024;
inline constexpr size_t kPushStackSize = 256 * 1024;
// Push workers kept waiting for work; more are made while pushes run at once.
inline constexpr size_t kIdlePushWorkers = 4;

// Where VM outcomes are recorded: the store, or a stand-in in tests.
class VMStatusRecorder {
 public:
  virtual ~VMStatusRecorder() = default;
  // Records status and last error, and the address when usable; returns the address
  // recorded (empty when the stored one was kept). Not found when no row of that id is on
  // that host.
  virtual base::Result<std::string> RecordVMStatus(std::string_view vm_id,
                                                   std::string_view host_id,
                                                   std::string_view status,
                                                   std::string_view last_error,
                                                   std::string_view ip) = 0;
};

// Issues OpenSSH host certificates for guests' host keys. Called from many sessions at once.
class HostCertSigner {
 public:
  virtual ~HostCertSigner() = default;
  // The certificate as an authorized-keys line, for exactly the one principal.
  virtual base::Result<std::string> SignHostCert(const sshkey::PublicKey& key,
                                                 std::string_view principal) = 0;
};

// A tunnel: the QUIC stream itself, raw bytes both ways. The holder reads and writes it
// from its own tasks (one reader, one writer at a time) and closes it when done; the
// agent's end closing shows as the end of reads. Safe to hand between threads.
class ConsoleStream final : public transport::Reader, public transport::Writer {
 public:
  explicit ConsoleStream(std::shared_ptr<transport::Stream> s) : s_(std::move(s)) {}

  base::Result<size_t> Read(std::span<char> buf) override { return s_->Read(buf); }
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) {
    return s_->Read(ctx, buf);
  }
  base::Status Write(std::string_view data) override { return s_->Write(data); }
  base::Status Write(const base::Context& ctx, std::string_view data) {
    return s_->Write(ctx, data);
  }
  void SetReadDeadline(std::optional<transport::Stream::TimePoint> t) {
    s_->SetReadDeadline(t);
  }
  void SetWriteDeadline(std::optional<transport::Stream::TimePoint> t) {
    s_->SetWriteDeadline(t);
  }
  // Ends the sending side after what is buffered; reading goes on (a half-close).
  base::Status CloseWrite() { return s_->CloseWrite(); }
  // Stops reading (code 0), then ends the sending side after what is buffered.
  void Close();

 private:
  std::shared_ptr<transport::Stream> s_;
};

// A pending upgrade offer as the API lists it.
struct PendingUpgrade {
  std::string version;
  base::Duration age{0};
  bool found = false;
};

// Collaborators and limits of a Service; unset ones take the real thing and the link's
// values.
struct ServiceOptions {
  base::Duration write_timeout = DefaultWriteTimeout;
  base::Duration handshake_timeout = ConsoleHandshakeTimeout;
  base::Duration hello_grace = HelloGrace;
  size_t max_pending_hellos = DefaultMaxPendingHellos;
  const base::Clock* clock = nullptr;    // wall clock: credential age, offer times
  base::Logger* logger = nullptr;        // default: base::Log()
  VMStatusRecorder* recorder = nullptr;  // default: the store
  base::ThreadStarter* threads = nullptr;  // default: base::SystemThreads()
};

class Service {
 public:
  using Options = ServiceOptions;

  // `secret` is the bytes of host_secret; a max_cred_age of zero or less sets no age limit.
  Service(store::Store& st, registry::Registry& reg, hub::Hub& hub, std::string secret,
          base::Duration max_cred_age, Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Accepts connections until accepting fails and returns that error unchanged (Serve does
  // not return otherwise). Ending `ctx` ends the accept loop and every session it started.
  base::Status Serve(const base::Context& ctx, transport::Listener& ln);

  // Installs the signer of guest host certificates; before Serve, at most once. Without one
  // no host key is certified and snapshots say host_cert_required false.
  void SetHostCertSigner(std::shared_ptr<HostCertSigner> signer);

  // Tunnels over the host's live connection. `ctx` bounds only the opening of the stream;
  // the exchange after it has handshake_timeout. Errors: ErrAgentOffline; "open <kind> stream:
  // <cause>"; "<kind> open: <cause>"; "<kind> reply: <cause>"; "<kind> refused: unexpected reply"; "<kind> refused: <reason>",
  // with the label "console" or "tcp".
  base::Result<std::unique_ptr<ConsoleStream>> OpenConsole(const base::Context& ctx,
                                                           std::string_view host_id,
                                                           std::string_view vm_id);
  base::Result<std::unique_ptr<ConsoleStream>> OpenTCP(const base::Context& ctx,
                                                       std::string_view host_id,
                                                       std::string_view vm_id, uint32_t port);

  // Upgrade offers, in memory only. An offer replaces the host's earlier one and does not
  // wake the host: the caller pokes the hub.
  void OfferAgentUpgrade(std::string_view host_id, std::string_view version,
                         std::string_view url, std::string_view sha256);
  PendingUpgrade PendingAgentUpgrade(std::string_view host_id) const;
  void ClearAgentUpgrade(std::string_view host_id);

 private:
  struct Offer {
    std::string version;
    std::string url;
    std::string sha256;
    base::Clock::TimePoint offered_at;
  };

  // What the push task posts once: its failure, or no error when its wake queue closed.
  class PushResult {
   public:
    void Post(base::Status st) {
      std::lock_guard lk(mu_);
      if (!result_) result_ = std::move(st);
    }
    std::optional<base::Status> TryGet() {
      std::lock_guard lk(mu_);
      return result_;
    }

   private:
    std::mutex mu_;
    std::optional<base::Status> result_;
  };

  // One agent connection from accept to its end; `ticket` names it in `pending` until its
  // first frame arrives.
  void HandleConn(const base::Context& ctx, std::shared_ptr<transport::Connection> conn,
                  PendingHellos& pending, uint64_t ticket);
  // Admission and the report loop of a session; HandleConn wraps it in its end actions.
  void RunSession(const base::Context& ctx, const std::shared_ptr<transport::Connection>& conn,
                  PendingHellos& pending, uint64_t ticket);
  // (stale, expired) of verified claims against the host's row, on the wall clock now.
  std::pair<bool, bool> CredStale(const hosttoken::Claims& claims, const store::Host& row) const;

  // Snapshots.
  base::Status BuildSnapshot(std::string_view host_id, pb::Snapshot& out);
  base::Status PushSnapshot(transport::Stream& down, std::string_view host_id);
  // A session's push task. It holds no thread while it waits: the wake queue's notify
  // function hands a run of it to the push workers (KickPush), and a run pushes until no
  // wake-up is left (RunPush). At most one run of a task is under way at any time, so its
  // snapshots go out one after another, in order.
  struct PushTask;
  // Starts the task with its first push; fails (nothing started) when no worker can run it.
  base::Result<std::shared_ptr<PushTask>> StartPush(std::shared_ptr<transport::Stream> down,
                                                    std::string host_id,
                                                    std::shared_ptr<transport::Connection> conn,
                                                    std::shared_ptr<PushResult> result,
                                                    std::shared_ptr<hub::WakeQueue> wake);
  // Returns once the task has posted its result and no run of it is under way.
  static void JoinPush(PushTask& task);
  base::Status KickPush(const std::shared_ptr<PushTask>& task);
  void RunPush(PushTask& task);
  static void FinishPush(PushTask& task, base::Status st);
  void FailWrite(transport::Connection& conn, std::string_view host_id, const base::Error& err);

  // Reports.
  void ApplyReport(std::string_view host_id, const pb::Report& report);
  void ReapDestroyedVMs(std::string_view host_id, const pb::Report& report);
  void ReapVolumes(std::string_view host_id, const pb::Report& report);
  void CertifyReportedHostKeys(std::string_view host_id, const pb::Report& report);
  base::Status SignAndRecordHostCert(std::string_view host_id, std::string_view vm_id,
                                     std::string_view key_line);

  // Tunnels and offers.
  using AnswerCheck = std::function<bool(const pb::AgentMessage& reply, bool& ok,
                                         std::string& error)>;
  base::Result<std::unique_ptr<ConsoleStream>> OpenStream(const base::Context& ctx,
                                                          std::string_view host_id,
                                                          std::string_view label,
                                                          const pb::ServerMessage& open,
                                                          const AnswerCheck& check);
  // Sets agent_upgrade of `snap` to the host's offer, when there is one.
  void OfferFor(std::string_view host_id, pb::Snapshot& snap) const;
  void ClearOfferIfDone(std::string_view host_id, std::string_view reported_version);

  store::Store& st_;
  registry::Registry& reg_;
  hub::Hub& hub_;
  const std::string secret_;
  std::unique_ptr<VMStatusRecorder> store_recorder_;
  VMStatusRecorder* recorder_;
  StatusTracker tracker_;
  NetTracker net_track_;
  std::shared_ptr<HostCertSigner> certs_;  // set before Serve, then read only
  NetTracker cert_track_;
  NetTracker uplink_track_;
  NetTracker net_ip_track_;
  const base::Duration max_cred_age_;
  const base::Duration write_timeout_;
  const base::Duration handshake_timeout_;
  const base::Duration hello_grace_;
  const size_t max_pending_hellos_;
  const base::Clock& clock_;
  base::Logger& log_;
  base::ThreadStarter& threads_;

  std::mutex console_mu_;  // guards conns_; never held across I/O
  std::map<std::string, std::shared_ptr<transport::Connection>, std::less<>> conns_;

  mutable std::mutex offers_mu_;  // guards offers_
  std::map<std::string, Offer, std::less<>> offers_;

  PushWorkers pushers_;  // outlives every session, which ends its push task first
  const base::Context life_;  // cancelled by the destructor, which then waits for sessions_
  base::TaskGroup sessions_;  // one task per connection
};

}  // namespace tarno::server::syncsvc
