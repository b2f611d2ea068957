// Serial console pumps: per running VM, one connection to the serial socket its
// hypervisor serves, the recent output in memory, all of it in a log on disk, and any
// number of viewers sharing the console.
//
// A pump exists from Ensure to Stop. Its task dials the VM's console through the
// ConsoleSource, reads the guest's output in chunks of at most 4096 bytes and publishes
// each: appended to the ring (the last ringMax bytes), to "serial.log" (rotated to
// "serial.log.old" at logMax bytes) and offered to every viewer's queue of viewerDepth
// chunks without waiting. When the connection ends it dials again at once; failed dials
// are retried after 250 ms, doubling up to 32 s, and Ensure cuts a wait short.
//
// A viewer (Attach, from a console tunnel) first gets the ring as its backlog, then every
// later chunk; its keystrokes go to the guest on the pump's current connection. A viewer
// whose queue is full is dropped, so a slow one never holds up the guest or other viewers.
//
// The Manager implements the VM driver's PumpHooks (Ensure, Stop) and the sync client's
// Console (Attach).
//
// Thread-safety: every method of Manager may be called from any thread. Its lock guards
// only the pump table and is never held while a pump's lock is taken. Configure the public
// fields before the first Ensure. Owns one task per pump (joined by Stop, StopAll and the
// destructor) and one input task per viewer, which ends when the viewer's stream does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/agent/cloudhv/console.h"
#include "internal/agent/cloudhv/network.h"
#include "internal/agent/syncclient/console.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace tarno::agent::serialpump {

// Bytes of console history kept in memory per VM.
inline constexpr size_t defaultRingMax = 262144;
// The size at which a VM's console log is rotated.
inline constexpr int64_t defaultLogMax = 4194304;
// Chunks a viewer's queue holds before the viewer is dropped.
inline constexpr size_t viewerDepth = 64;
// The largest chunk read from the guest.
inline constexpr size_t kReadChunk = 4096;
// The largest chunk read from a viewer.
inline constexpr size_t kInputChunk = 1024;
// A viewer's input waits while its queued chunks and the echo it may still bring would
// pass this, so that the echo of what was let through still fits in the queue.
inline constexpr size_t kInputPause = viewerDepth / 2;
// How long waiting input gives a guest to answer before taking it for one that does not
// echo.
inline constexpr base::Duration kEchoWait = std::chrono::milliseconds(100);
// The first wait after a failed dial, and the wait that stops the doubling.
inline constexpr base::Duration kFirstBackoff = std::chrono::milliseconds(250);
inline constexpr base::Duration kBackoffCap = std::chrono::seconds(30);

// The pump stopped between the look-up and the subscription.
inline const base::Error ErrPumpStopped = base::Error::Sentinel("console pump stopped");
// How Attach ends when its viewer was dropped or its pump stopped.
inline const base::Error ErrViewerDetached =
    base::Error::Sentinel("console viewer detached (slow reader, stream closed, or pump stopped)");

// Where a pump reads a VM's serial console.
class ConsoleSource {
 public:
  virtual ~ConsoleSource() = default;
  // A new connection to the console of `vmID`, or the dial's error unchanged.
  virtual base::Result<std::unique_ptr<cloudhv::UnixConn>> Open(const std::string& vmID) const = 0;
};

// The VM driver's source ("serial.sock" in the VM's directory), as the pumps use it.
class DriverSource final : public ConsoleSource {
 public:
  explicit DriverSource(cloudhv::ConsoleSource src) : src_(std::move(src)) {}
  base::Result<std::unique_ptr<cloudhv::UnixConn>> Open(const std::string& vmID) const override {
    return src_.Open(vmID);
  }

 private:
  cloudhv::ConsoleSource src_;
};

// Waits `d` or until `ctx` ends; true when the full time elapsed.
using SleepFunc = std::function<bool(const base::Context& ctx, base::Duration d)>;

class Pump;

class Manager final : public cloudhv::PumpHooks, public syncclient::Console {
 public:
  // `logPath` maps a VM id to its console log's path (the state directory's
  // SerialLogPath).
  Manager(std::unique_ptr<ConsoleSource> src, std::function<std::string(const std::string&)> logPath);
  // Stops every pump.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  size_t ringMax = defaultRingMax;
  int64_t logMax = defaultLogMax;
  // Seams for tests; unset means the real thing.
  SleepFunc Sleep;                 // the back-off waits
  base::Logger* Logger = nullptr;  // base::Log() when absent

  // Starts the VM's pump with an empty history, or makes the existing one dial again at
  // once (at the end of its current connection when it has one).
  void Ensure(const std::string& vmID) override;
  // Stops and forgets the VM's pump and waits for its task; its viewers end with
  // ErrViewerDetached. Nothing when it has none.
  void Stop(const std::string& vmID) override;
  // Stops every pump; running VMs are not touched.
  void StopAll();

  // Serves one viewer until it is done; see syncclient::Console. Fails with "no console
  // for vm %q (powered off, or not on this host?)" when the VM has no pump, with `ready`'s
  // error, with ErrPumpStopped, with a write error of `rw`, with ctx's error, or with
  // ErrViewerDetached when the viewer was dropped (its queue overflowed, its stream ended,
  // or the pump stopped). Whoever calls it closes `rw` afterwards, which ends the viewer's
  // input task.
  base::Status Attach(const base::Context& ctx, const std::string& vmID,
                      std::shared_ptr<syncclient::ByteStream> rw,
                      const std::function<base::Status()>& ready) override;

 private:
  struct Entry {
    std::shared_ptr<Pump> pump;
    std::jthread task;
  };
  static void Halt(Entry& e);
  base::Logger& Log() const;

  const std::unique_ptr<ConsoleSource> src_;
  const std::function<std::string(const std::string&)> logPath_;
  std::mutex mu_;
  std::map<std::string, Entry> pumps_;  // guarded by mu_
};

}  // namespace tarno::agent::serialpump
