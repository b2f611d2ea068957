// One VM's serial pump: the task that holds the connection to the VM's serial socket,
// the history (ring and log) and the viewers' queues. Package-internal; Manager is the
// interface.
//
// Thread-safety: Run runs on the pump's own task; every other method may be called from
// any thread. `mu_` guards the ring, the connection, the viewers and the log; it is held
// while a chunk is appended and offered, never while waiting for the guest, a dial, a
// back-off or a viewer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/cloudhv/console.h"
#include "internal/agent/serialpump/consolelog.h"
#include "internal/agent/serialpump/ring.h"
#include "internal/agent/serialpump/serialpump.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace tarno::agent::serialpump {

// A chunk of output, copied once and shared read-only by the ring, the log and viewers.
using Chunk = std::shared_ptr<const std::string>;

// One viewer's queue. Its own lock is taken inside the pump's, never the other way round.
class Viewer {
 public:
  // `ctx` is the viewer's; the viewer's writes use Ctx(), which also ends on detachment.
  Viewer(uint64_t id, const base::Context& ctx) : id_(id), ctx_(ctx.WithCancel()) {}

  // Queues `c` without waiting; false (and the queue is closed) when it already held
  // viewerDepth chunks.
  bool Offer(Chunk c);
  // Closes the queue; queued chunks are dropped. Idempotent.
  void CloseQueue();
  // Ends Ctx(), so that a write blocked on a viewer that no longer reads fails. Call it
  // without the pump's lock: it runs the cancellation callbacks of the stream.
  void Interrupt() const { ctx_.Cancel(); }
  // Every chunk queued, oldest first, waiting for one; empty once the queue is closed or
  // `ctx` (the caller's) has ended. Taking them all at once lets a viewer catch up with
  // one write instead of one per chunk.
  std::vector<Chunk> TakeAll(const base::Context& ctx);
  // Waits until `n` bytes of the viewer's input may go to the guest; false once the queue
  // is closed. What a guest echoes of a paste arrives as fast as the guest takes it, so a
  // viewer pasting faster than its own echo leaves would be dropped for output it caused.
  // Input therefore waits while the queued chunks plus the input not yet answered by output
  // (counted as kInputChunk pieces, each of which may come back as a chunk of its own) pass
  // kInputPause. A guest that answers nothing for kEchoWait while input waits is taken not
  // to echo, and its unanswered input is forgotten. Pausing a viewer's input costs the
  // guest and the other viewers nothing.
  bool AdmitInput(size_t n);
  bool Closed();

  const base::Context& Ctx() const { return ctx_; }
  uint64_t id() const { return id_; }

 private:
  const uint64_t id_;
  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> queue_;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
  size_t unanswered_ = 0;    // input let through, not yet matched by output; guarded by mu_
  uint64_t moves_ = 0;       // chunks queued or taken, to tell a silent guest; guarded by mu_
};

class Pump {
 public:
  struct Settings {
    size_t ringMax;
    int64_t logMax;
    SleepFunc sleep;
  };
  // `src` and `log` must outlive Run.
  Pump(std::string vmID, const ConsoleSource& src, std::string logPath, Settings s,
       base::Logger& log);
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // The task: dial, drain, re-dial with back-off, until stopped.
  void Run();
  // Dial again at once: cuts short the current back-off wait, or the next one.
  void Poke();
  // Stops once: ends the task's waits, shuts the connection down, detaches every viewer
  // and closes the log. Later chunks are not published.
  void Stop();

  struct Subscription {
    std::string backlog;
    std::shared_ptr<Viewer> viewer;
  };
  // The ring as the viewer's backlog and a new queue for everything after it, taken under
  // one lock so that the viewer sees every byte once. ErrPumpStopped once stopped.
  base::Result<Subscription> Subscribe(const base::Context& ctx);
  // Removes the viewer and closes its queue; harmless when already gone.
  void Unsubscribe(const std::shared_ptr<Viewer>& v);
  // Passes `data` to the guest on the current connection, ignoring errors; dropped when
  // there is none. The connection is shared, so a stop cannot close it under the write.
  void WriteInput(std::string_view data);
  // The current connection, or null. A holder keeps its descriptor open: a stop or the end
  // of the connection only shuts it down (a write then fails), and the last holder closes
  // it, so the number is never reused under a write in flight.
  std::shared_ptr<cloudhv::UnixConn> Conn();

  const std::string& vmID() const { return vmID_; }

 private:
  enum class Woken { kElapsed, kPoked, kStopped };
  // Waits `d`, or less on a poke or a stop.
  Woken Backoff(base::Duration d);
  // Reads `conn` until it fails or ends, publishing every chunk.
  void Drain(cloudhv::UnixConn& conn);
  void Publish(std::string_view data);

  const std::string vmID_;
  const ConsoleSource& src_;
  const Settings settings_;
  base::Context stop_ctx_ = base::Context::Background().WithCancel();  // the done signal

  std::mutex mu_;
  bool stopped_ = false;                          // guarded by mu_
  Ring ring_;                                     // guarded by mu_
  std::shared_ptr<cloudhv::UnixConn> conn_;       // guarded by mu_
  std::map<uint64_t, std::shared_ptr<Viewer>> viewers_;  // guarded by mu_
  uint64_t next_id_ = 0;                          // guarded by mu_
  ConsoleLog log_;                                // guarded by mu_
  bool poked_ = false;                            // guarded by mu_
  std::optional<base::Context> wait_ctx_;         // the back-off under way; guarded by mu_
};

}  // namespace tarno::agent::serialpump
