// The SSH jump gate's audit writer: the gate's connection threads hand events to a bounded
// queue without ever waiting, and one writer thread appends them to the store in order.
// When the store is slow and the queue full, events are dropped and counted rather than
// slowing a login or a tunnel; the count is logged at the 1st, 256th, 512th ... drop.
//
// Thread-safety: Func's result may be called from any number of threads at once. Made once
// at start-up and kept for the life of the process; the destructor (tests) stops the writer
// after the event it is appending.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/log.h"
#include "internal/server/boot/gate_store.h"
#include "internal/server/sshgate/sshgate.h"

namespace tarno::server::boot {

// Places in the audit queue.
inline constexpr size_t kGateAuditQueue = 256;

class GateAudit {
 public:
  // Starts the writer. `st` and `log` must outlive this object.
  GateAudit(GateStore& st, base::Logger& log, size_t capacity = kGateAuditQueue);
  ~GateAudit();
  GateAudit(const GateAudit&) = delete;
  GateAudit& operator=(const GateAudit&) = delete;

  // The gate's Audit: an empty tenant is stored as "system"; the detail becomes a JSON
  // object of strings with sorted keys (invalid UTF-8, such as a host cut at 64 bytes,
  // written with replacement characters). Never waits.
  sshgate::Audit Func();

  // Events dropped so far (never reset).
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct Event {
    std::string tenant;
    std::string action;
    std::map<std::string, std::string> detail;
  };

  void Enqueue(Event e);
  void Write();

  GateStore& st_;
  base::Logger& log_;
  const size_t capacity_;
  std::atomic<uint64_t> dropped_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace tarno::server::boot
