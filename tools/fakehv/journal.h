// What tarno-fakehv is told to do wrong, and what it tells about itself.
//
// Both live in the directory named by the environment variable FAKEHV_DIR, per VM (the VM
// id is the name of the API socket's directory):
//   <vm>.faults.json   read once at start; missing means no fault
//   <vm>.events.jsonl  one JSON object per line, appended with one write each, so several
//                      fakes and a reading test never see half a line
// Without FAKEHV_DIR there are no faults and no events.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace tarno::tools::fakehv {

// The serial port's default speed: far above a real UART (about 11 KiB/s), so that tests
// of large outputs stay quick, yet slow enough that a viewer's 64-chunk queue at the pump
// covers a pause of its reader of about 128 ms, as a loaded test machine makes them.
inline constexpr long kDefaultSerialRate = 2L << 20;

struct Faults {
  std::string boot_error;             // non-empty: refuse to boot with this text
  std::optional<long> crash_after_ms;  // the guest dies this long after booting
  // The power button: "" (works), "ignore" (204 and nothing happens), "hang" (never
  // answered), or a status such as "500" or "404" to answer with.
  std::string power_button;
  bool ignore_sigterm = false;
  // Not a fault but where the guest lives: a namespace under /run/netns. When set, every
  // card's tap is opened and relayed to a tap in that namespace (nic.h); when empty, the
  // taps are left alone.
  std::string guest_netns;
  // Not a fault either: how fast the guest's serial port sends, in bytes per second (0: as
  // fast as the reader takes it). A guest's UART is slow; the console chain drops a viewer
  // that falls far behind, so a fake that floods a socket at memory speed would test a
  // guest no host runs. Benchmarks raise it to measure the chain.
  long serial_rate = kDefaultSerialRate;
};

// The faults file of `vm` in `dir`; no faults when `dir` is empty or the file is missing.
// Keys: "boot_error" (text), "crash_after_ms" (number), "power_button" ("ignore", "hang"
// or a status number), "ignore_sigterm" (bool), "guest_netns" (text), "serial_rate"
// (bytes per second, 0 for unpaced).
base::Result<Faults> LoadFaults(const std::string& dir, const std::string& vm);

class Journal {
 public:
  // Appends to "<dir>/<vm>.events.jsonl"; does nothing when `dir` is empty.
  Journal(const std::string& dir, const std::string& vm, long pid);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Writes `event` with "event" set to `name` and "pid" to the process id.
  void Write(const std::string& name, nlohmann::json event = nlohmann::json::object());

 private:
  int fd_ = -1;
  long pid_;
};

}  // namespace tarno::tools::fakehv
