// Starting a VM's hypervisor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/agent/cloudhv/cloudhv.h"
#include "internal/agent/pidfile/pidfile.h"

namespace tarno::agent::cloudhv {

// The VM's own disk comes first, the read-only seed second, then the volumes in the order of the
// spec. BuildArgs keeps this order on the command line.
std::vector<state::Disk> Provisioner::Disks(const std::string& vmID,
                                            const state::VMSpec& spec) const {
  std::vector<state::Disk> disks = {{st_.DiskPath(vmID), false}, {st_.SeedPath(vmID), true}};
  if (spec.VolumeIDs) {
    for (const std::string& vol : *spec.VolumeIDs) disks.push_back({st_.VolumePath(vol), false});
  }
  return disks;
}

// Each element is one argument passed without a shell, so paths need no quoting. A single "--disk"
// is followed by one value per disk. A VM without volumes or a named network gets 17 arguments.
std::vector<std::string> Provisioner::BuildArgs(const std::string& vmID,
                                                const state::VMSpec& spec) const {
  std::vector<std::string> args = {
      "--api-socket", st_.SocketPath(vmID),
      "--kernel",     firmware_,
      "--cpus",       fmt::format("boot={}", spec.VCPUs),
      "--memory",     fmt::format("size={}M", spec.MemMB),
      "--disk",
  };
  for (const state::Disk& d : Disks(vmID, spec)) {
    args.push_back(fmt::format("path={},image_type=raw{}", d.Path, d.ReadOnly ? ",readonly=on" : ""));
  }
  args.push_back("--net");
  args.push_back(fmt::format("tap={},mac={}", net_->TapName(vmID), state::MAC(vmID)));
  // A named network adds a second interface with its own tap and MAC; the first is there for every
  // VM.
  if (!spec.Network.empty()) {
    args.push_back("--net");
    args.push_back(fmt::format("tap={},mac={}", net_->NetTapName(vmID), state::NetMAC(vmID)));
  }
  args.insert(args.end(), {"--serial", "socket=" + st_.SerialSocketPath(vmID), "--console", "off"});
  return args;
}

// The address is reserved first because CreateTap needs it. Both failures get the same prefix, and
// the cause tells them apart.
base::Status Provisioner::AttachNet(const base::Context& ctx, const state::VMSpec& spec) {
  auto ip = net_->ReserveIP(spec.VMID);
  if (!ip) return base::Failw(ip.error(), "attach network {}", spec.VMID);
  if (auto st = net_->CreateTap(ctx, spec.VMID, *ip, spec.Network); !st) {
    return base::Failw(st.error(), "attach network {}", spec.VMID);
  }
  return {};
}

base::Status Provisioner::Boot(const base::Context& ctx, const std::string& vmID,
                               const state::VMSpec& spec) {
  if (auto st = AttachNet(ctx, spec); !st) return st;
  // The hypervisor creates both sockets itself and refuses to start over stale ones.
  ::unlink(st_.SocketPath(vmID).c_str());
  ::unlink(st_.SerialSocketPath(vmID).c_str());
  // The tap names used here belong to devices that AttachNet has just set up.
  std::vector<std::string> args = BuildArgs(vmID, spec);

  // Appending keeps the output of earlier boots. O_CLOEXEC keeps this descriptor out of other
  // programs the agent starts.
  int log = ::open(LogPath(vmID).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, chLogMode);
  if (log < 0) return base::Fail(base::ErrnoError(fmt::format("open ch.log {}", vmID), errno));
  auto child = exec::Start(chBin_, args, log);
  ::close(log);
  if (!child) return base::Failw(child.error(), "cloud-hypervisor start {}", vmID);

  // The boot id lets a reader reject a pid recorded before a host reboot. Without the file a
  // restarted agent could not find the process, so a failed write ends it.
  if (auto st = pidfile::Write(PidPath(vmID), child->Pid(), bootID()); !st) {
    (void)child->Kill();  // its end is not news: it was just killed
    return base::Failw(st.error(), "track cloud-hypervisor {}", vmID);
  }
  // Only this agent can collect its own child; a later agent finds it through "ch.pid".
  child->Reap();
  // Last, so that a boot that failed starts no pump.
  if (Pumps != nullptr) Pumps->Ensure(vmID);
  return {};
}

}  // namespace tarno::agent::cloudhv
