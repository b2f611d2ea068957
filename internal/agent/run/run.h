// The tarno-agent program: command line, enrollment (join) and serving.
//
// RunCLI reads the flags, opens the state directory and either enrolls the host
// ("join <blob>", which takes no lock and exits) or serves: it takes the state lock, checks
// that the host is enrolled, settles the guest subnet, sets up host networking (bridge,
// NAT, named networks, the DHCP server with the stored reservations replayed), makes the VM
// driver with the serial pumps, restarts the pumps of VMs still running, makes the
// base-image cache (on "images"), the reconcile engine (its capacity ledger seeded from the
// records) and the exposure proxy (guest addresses read from the records), and runs the sync
// client (which hands console tunnels to the pumps) until SIGINT or SIGTERM; then it stops
// the pumps and closes every exposure. Start-up and shutdown never stop or destroy a VM, and
// leave the host's network set-up in place; only the engine destroys VMs, as the snapshots
// ask.
//
// Thread-safety: RunCLI runs on the program's main thread, once.
#pragma once

#include "internal/relmanifest/relmanifest.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/exec/exec.h"
#include "internal/agent/state/state.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/signals.h"

namespace tarno::agent::run {

// The release site's manifest endpoint, the default of "bootstrap-url".
inline constexpr const char* DefaultBootstrapURL = relmanifest::DefaultURL;
// The guest subnet when neither the identity nor the flag nor the server names one.
inline constexpr char DefaultGuestCIDR[] = "10.77.1.0/24";

// The parsed flags.
struct Config {
  std::string StateDir = "/var/lib/tarno-agent";
  std::string CHBin = "cloud-hypervisor";
  std::string Firmware = "/usr/share/tarno/CLOUDHV.fd";
  std::string VfkitBin = "vfkit";  // accepted for macOS hosts; unused on Linux
  std::string BridgeCIDR;
  std::string BootstrapURL = DefaultBootstrapURL;
  base::Duration TombstoneGrace = std::chrono::minutes(5);
  base::Duration VanishGrace = std::chrono::hours(1);
  base::Duration VMTimeout = std::chrono::minutes(15);
  int64_t ImageCacheMaxGB = 20;
  int64_t MaxConcurrentCreates = 4;
  int64_t MaxVCPUs = 0;
  int64_t MaxMemMB = 0;
  int64_t MaxDiskGB = 0;
  std::map<std::string, std::string> HostNetworks;  // network name → bridge name
};

struct ParsedArgs {
  Config config;
  std::vector<std::string> rest;  // the arguments after the flags
};

// Parses the flags for the operating system `os` ("linux"). `err` receives the parser's
// messages and usage text. Fails with the parser's messages, the host-network checks or
// "resource cap --<flag> must be >= 0 (0 = unlimited), got <value>".
base::Result<ParsedArgs> ParseConfigOn(std::string_view os, const std::vector<std::string>& args,
                                       const std::function<void(std::string_view)>& err);

// What the program hands RunCLI.
struct Env {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error (the flag parser's messages)
  // Delivers SIGINT and SIGTERM while serving, and SIGUSR1 to the execution-count dump.
  base::SignalDispatcher* signals = nullptr;
  exec::Runner runner;  // the host runner
  // The program's own arguments (its name first) and environment as main received them:
  // the self-update starts the new program with exactly these. Empty: what the kernel
  // recorded at the start, and the current environment.
  std::vector<std::string> argv;
  std::vector<std::string> envp;
};

// The program after its name: "--version" is handled by main before this. Errors are the
// program's failure messages ("tarno-agent: " is added by main).
base::Status RunCLI(const std::vector<std::string>& args, Env& env);

// Enrolls with `blob` and prints "Enrolled: host_id=<id> guest_cidr=<cidr>\n" to env.out.
base::Status Join(const state::Store& st, std::string_view blob, const Config& cfg, Env& env);

// Serves until SIGINT or SIGTERM.
base::Status Serve(const state::Store& st, const Config& cfg, Env& env);

// The guest subnet: the identity's when set; else the flag's, else `suggestion`, stored in
// the identity; else empty.
std::string ResolveGuestCIDR(const state::Store& st, std::string_view suggestion, const Config& cfg);

// Stores `cidr` in the identity when there is one and it differs; a failure is logged.
void PersistGuestCIDR(const state::Store& st, const std::string& cidr);

// The VM's address on the agent bridge from its record; empty when missing or unreadable.
std::string GuestAddr(const state::Store& st, std::string_view vm_id);

}  // namespace tarno::agent::run
