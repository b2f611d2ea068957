// The gate's shared state and the pieces of a connection, package-private. Connection and
// channel threads hold the state through a shared_ptr, so it outlives them all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/server/sshgate/sshgate.h"
#include "internal/server/sshserver/sshserver.h"

namespace tarno::server::sshgate {

struct Gate::State {
  Deps deps;
  Options opts;
  sshserver::ServerConfig cfg;
  const base::Clock* clock = nullptr;
  base::Logger* log = nullptr;
  // Ends Serve and every connection.
  base::Context stop = base::Context::Background().WithCancel();

  std::mutex mu;
  std::condition_variable cv;
  size_t starting = 0;      // start-up slots taken
  size_t connections = 0;   // connection threads still running

  // Takes a start-up slot without waiting; false when all are taken.
  bool TakeSlot();
  void ReleaseSlot();

  void AuditEvent(std::string_view tenant, std::string_view action,
                  const std::map<std::string, std::string>& detail) const {
    if (deps.audit) deps.audit(tenant, action, detail);
  }
};

// The first `n` bytes of `s` (audit targets are short; the writer makes them valid text).
std::string Truncate(std::string_view s, size_t n);

// Runs one accepted connection whose start-up slot is taken, to its end, on the calling
// thread: handshake under the grace, audit, channels. Releases the slot exactly once.
void HandleConn(const std::shared_ptr<Gate::State>& st, sshserver::Socket sock);

}  // namespace tarno::server::sshgate
