// Start-up's step that starts the SSH jump gate: a freshly signed host certificate for the
// gate's name, the gate over the store-backed look-ups and the audit writer, the listener
// and its serving thread. Also the sync service's tunnels in the shape the gate dials.
//
// Thread-safety: StartListener belongs to start-up's thread. The serving thread runs in the
// caller's task group; Close (any thread) ends it without posting to the fatal queue.
// Destroying the returned object closes it, waits for the serving thread to leave the gate,
// then stops every connection and the audit writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <string_view>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/taskgroup.h"
#include "internal/server/boot/fatal.h"
#include "internal/server/boot/gate_audit.h"
#include "internal/server/boot/gate_store.h"
#include "internal/server/sshca/sshca.h"
#include "internal/server/sshgate/sshgate.h"
#include "internal/server/sshserver/sshserver.h"

namespace tarno::server::syncsvc {
class Service;
}

namespace tarno::server::boot {

// Tunnels to a guest's port through its host's live agent link.
sshgate::Dialer SyncDialer(syncsvc::Service& svc);

// What StartListener needs besides the store and the dialer.
struct GateListenerConfig {
  const sshca::CA* ca = nullptr;
  std::string listen;  // ssh_listen
  std::string domain;  // the gate's name: its certificate's one principal
  const base::Clock* clock = nullptr;  // default: the system clock
  base::Logger* logger = nullptr;      // default: the process-wide logger
  sshgate::Options gate;               // tests shorten the grace or lower the rekey limit
};

class RunningGate {
 public:
  ~RunningGate();
  RunningGate(const RunningGate&) = delete;
  RunningGate& operator=(const RunningGate&) = delete;
  // The bound address ("ip:port"): the port the system picked for port 0.
  const std::string& Addr() const { return addr_; }
  // Ends the serving thread (nothing is posted) and every connection, open tunnels
  // included; returns at once. Idempotent.
  void Close();

 private:
  friend base::Result<std::unique_ptr<RunningGate>> StartListener(
      const GateListenerConfig& cfg, GateStore& st, sshgate::Dialer dial, FatalQueue& fatal,
      base::TaskGroup& tasks);
  RunningGate() = default;
  // Whether the serving thread has left the gate; set once, by that thread.
  struct Served {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };

  std::unique_ptr<GateAudit> audit_;
  std::unique_ptr<sshgate::Gate> gate_;
  std::unique_ptr<sshserver::Listener> ln_;
  std::string addr_;
  std::atomic<bool> closing_{false};
  // Shared with the serving thread, which may outlive this object by its last instructions.
  std::shared_ptr<Served> served_;
};

// Signs the gate's host certificate (key id "tarno-gate", the one principal `domain`, a
// new serial and ten years from now, made at every start and never stored), builds the
// gate, listens on `listen` and starts serving on a thread of `tasks`; when serving ends
// other than by Close, "ssh gate serve: <cause>" is posted to `fatal`. Errors: "sign gate
// host cert: <cause>", "gate host cert signer: <cause>", "ssh gate: <cause>", "ssh gate
// listen: <cause>". `st`, `fatal` and the logger must outlive the serving thread (the
// result's destructor waits for it).
base::Result<std::unique_ptr<RunningGate>> StartListener(const GateListenerConfig& cfg,
                                                         GateStore& st, sshgate::Dialer dial,
                                                         FatalQueue& fatal,
                                                         base::TaskGroup& tasks);

}  // namespace tarno::server::boot
