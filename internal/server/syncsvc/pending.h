// The agent connections that have not said Hello yet, oldest first, with a cap: admission
// never waits for room, it makes room by shedding the connection that has waited longest.
//
// A real agent writes Hello within milliseconds of its handshake, so under a flood of
// peers that never say it the oldest pending connection is one of theirs. There is no cap
// per source address: whole fleets sit behind one NAT address.
//
// Thread-safety: safe for concurrent use (Serve adds, sessions remove).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "internal/transport/quic.h"

namespace tarno::server::syncsvc {

class PendingHellos {
 public:
  explicit PendingHellos(size_t cap);
  PendingHellos(const PendingHellos&) = delete;
  PendingHellos& operator=(const PendingHellos&) = delete;

  struct Added {
    uint64_t ticket;  // names the connection to Remove
    // The oldest pending connection, taken out to keep within the cap; the caller closes
    // it (outside any lock). Null while there is room.
    std::shared_ptr<transport::Connection> shed;
  };
  // Records `conn` as the newest pending connection.
  Added Add(std::shared_ptr<transport::Connection> conn);

  // The connection is no longer pending (its first frame arrived, or its session ended).
  // False when it had been shed before.
  bool Remove(uint64_t ticket);

 private:
  const size_t cap_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<transport::Connection>> pending_;  // by age
};

}  // namespace tarno::server::syncsvc
