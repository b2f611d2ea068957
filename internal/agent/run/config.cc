// The agent's flags.
#include <fmt/format.h>

#include "internal/flags/flags.h"
#include "internal/agent/run/run.h"
#include "internal/base/quote.h"
#include "internal/names/names.h"

namespace tarno::agent::run {
namespace {

// Handles one occurrence of the flag; `nets` already holds those before it. The split is at the
// first '=', so "lan=br=0" maps "lan" to "br=0". An error leaves `nets` as it was.
base::Status AddHostNetwork(std::map<std::string, std::string>& nets, std::string_view value) {
  auto eq = value.find('=');
  // Refuses a value without '=' and one with nothing after it, such as "lan=". An empty name, as
  // in "=br0", passes here and is left to the name check below.
  if (eq == std::string_view::npos || eq + 1 == value.size()) {
    return base::Failf("want name=bridge, got {}", base::Quote(value));
  }
  std::string name(value.substr(0, eq));
  if (!names::IsNetworkName(name)) {
    return base::Failf(
        "invalid network name {} (1-32 of [a-z0-9-], no leading/trailing hyphen, \"nat\" "
        "reserved)",
        base::Quote(name));
  }
  // A repeated name is an error even with the same bridge, so a later flag never silently replaces
  // an earlier one.
  if (nets.contains(name)) return base::Failf("network {} declared twice", base::Quote(name));
  nets[name] = std::string(value.substr(eq + 1));
  return {};
}

}  // namespace

// Registers the flags, parses, then checks the caps. The OS argument is ignored, so the flags
// registered are the same on every host, including those whose help text names a single OS.
base::Result<ParsedArgs> ParseConfigOn(std::string_view /*os*/,
                                       const std::vector<std::string>& args,
                                       const std::function<void(std::string_view)>& err) {
  ParsedArgs p;
  // The flags write through pointers into `p.config`, so `p` has to stay in place until Parse is
  // done.
  Config& c = p.config;
  flags::FlagSet fs("tarno-agent", err);
  fs.String(&c.StateDir, "state-dir", "agent state directory");
  fs.String(&c.CHBin, "ch-bin", "path to cloud-hypervisor binary");
  fs.String(&c.Firmware, "firmware", "path to CH UEFI firmware (CLOUDHV.fd)");
  fs.String(&c.VfkitBin, "vfkit-bin", "path to the vfkit binary (macOS hosts)");
  fs.String(&c.BridgeCIDR, "bridge-cidr",
            "the subnet this host's guests are on (Linux); empty adopts the control plane's "
            "suggestion at enrollment. Ignored where the host OS owns the guest network");
  fs.String(&c.BootstrapURL, "bootstrap-url",
            "releases.tarno.dev release manifest to fetch cloud-hypervisor/firmware from if "
            "missing at startup (empty disables bootstrap)");
  fs.Duration(&c.TombstoneGrace, "tombstone-grace",
              "quarantine period for tombstoned VMs before destroy");
  fs.Duration(&c.VanishGrace, "vanish-grace",
              "quarantine period for VMs that vanished without a tombstone");
  fs.Duration(&c.VMTimeout, "vm-timeout",
              "watchdog bound on ONE VM's reconcile pass (0 disables); keep above the 10m "
              "image-download timeout");
  fs.Int64(&c.ImageCacheMaxGB, "image-cache-max-gb",
           "evict least-recently-used cached base images beyond this size (0 = never evict)");
  fs.Int64(&c.MaxConcurrentCreates, "max-concurrent-creates",
           "cap how many VMs may be inside the I/O-heavy part of create at once (image fetch + "
           "disk copy); 0 = unlimited");
  fs.Int64(&c.MaxVCPUs, "max-vcpus",
           "cap the total vCPUs this host offers the fleet (0 = unlimited; reserves headroom, "
           "advertised + enforced at boot)");
  fs.Int64(&c.MaxMemMB, "max-mem-mb",
           "cap the total memory (MB) this host offers the fleet (0 = unlimited)");
  fs.Int64(&c.MaxDiskGB, "max-disk-gb",
           "cap the total disk (GB) this host offers the fleet (0 = unlimited)");
  // The callback adds to the map instead of setting a value, which is what makes the flag
  // repeatable. Its status carries AddHostNetwork's refusals back to the flag set.
  fs.Func("host-network",
          "a named guest network backed by a bridge this host's operator already declared, as "
          "name=bridge (repeatable; Linux hosts only — tarno attaches taps to the bridge, it "
          "never creates or addresses it)",
          [&c](std::string_view v) { return AddHostNetwork(c.HostNetworks, v); });

  // Has to follow every registration above, and the caps may be read only after it. What Parse
  // returns is handed to the caller in `rest`.
  auto rest = fs.Parse(args);
  if (!rest) return base::Fail(rest.error());
  p.rest = std::move(*rest);

  struct Cap {
    const char* name;
    // The values are copied when the array is built; placed before Parse, it would check what the
    // fields held before the command line was read.
    int64_t value;
  } caps[] = {{"max-vcpus", c.MaxVCPUs}, {"max-mem-mb", c.MaxMemMB}, {"max-disk-gb", c.MaxDiskGB}};
  for (const Cap& cap : caps) {
    // 0 passes because it means unlimited. The first bad cap in array order ends the check: with
    // --max-vcpus at -1 and --max-disk-gb at -5, only max-vcpus is named.
    if (cap.value < 0) {
      return base::Failf("resource cap --{} must be >= 0 (0 = unlimited), got {}", cap.name,
                         cap.value);
    }
  }
  return p;
}

}  // namespace tarno::agent::run
