/*
 * Locates, signals and tears down the hypervisor process of one VM. Process operations start from
 * the pid that ch.pid yields for the current boot id, with 0 meaning there is nothing to act on,
 * and hand the VM's API socket path to `signal`, which ties the process to the VM. Shutdown
 * presses the power button and falls back to SIGTERM, while Destroy kills outright and then
 * deletes the taps.
 */
#include "internal/agent/cloudhv/cloudhv.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "internal/agent/cloudhv/powerbutton.h"
#include "internal/agent/hostinfo/hostinfo.h"
#include "internal/agent/hyperlog/hyperlog.h"
#include "internal/agent/pidfile/pidfile.h"

namespace tarno::agent::cloudhv {
namespace {

// The first executable regular file named `name` in the directories of PATH; "" when none.
std::string LookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env == nullptr ? "" : env;
  // An unset PATH skips the loop, whereas a set but empty one still gets one round, in which the
  // empty entry stands for the current directory.
  while (env != nullptr) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string path = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    // The regular-file test is needed besides access, because a directory with search permission
    // also passes X_OK.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(path.c_str(), X_OK) == 0) {
      return path;
    }
    // The last entry has no colon behind it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace

std::string BootstrapDest(const std::string& chBin) {
  if (chBin.find('/') != std::string::npos) return chBin;
  if (std::string found = LookPath(chBin); !found.empty()) return found;
  return "/usr/local/bin/" + chBin;
}

Provisioner::Provisioner(state::Store st, std::string chBin, std::string firmware,
                         exec::Runner run, Network& net)
    : bootID([] { return hostinfo::BootID(); }),
      signal(SignalHypervisor),
      st_(std::move(st)),
      chBin_(std::move(chBin)),
      firmware_(std::move(firmware)),
      run_(std::move(run)),
      net_(&net) {}

std::string Provisioner::PidPath(const std::string& vmID) const {
  return st_.VMDir(vmID) + "/ch.pid";
}

std::string Provisioner::LogPath(const std::string& vmID) const {
  return st_.VMDir(vmID) + "/ch.log";
}

std::string Provisioner::Address(const std::string& vmID) { return net_->Address(vmID); }

std::string Provisioner::NetworkAddress(const std::string& vmID) {
  return net_->NetworkAddress(vmID);
}

base::Status Provisioner::Preflight(const base::Context&) { return {}; }

std::string Provisioner::FailureReason(const std::string& vmID) {
  return hyperlog::Reason(LogPath(vmID));
}

pid_t Provisioner::OwnedPID(const std::string& vmID) const {
  return pidfile::Owned(PidPath(vmID), bootID());
}

bool Provisioner::AdoptHypervisor(const std::string& vmID) {
  // Only this VM's hypervisor: a pid that is our child for another reason is left alone.
  if (!Running(vmID)) return false;
  return exec::AdoptChild(OwnedPID(vmID));
}

bool Provisioner::Running(const std::string& vmID) {
  pid_t pid = OwnedPID(vmID);
  if (pid == 0) return false;
  // Signal 0 delivers nothing and leaves only the test. Any error counts as not running, not just
  // ErrNoProcess.
  return signal(pid, 0, st_.SocketPath(vmID)).has_value();
}

bool Provisioner::PowerOff(const base::Context& ctx, const std::string& vmID) const {
  auto status = PressPowerButton(ctx, st_.SocketPath(vmID), power_timeout);
  return status.has_value() && *status < 300;
}

base::Status Provisioner::Sigterm(const std::string& vmID) const {
  pid_t pid = OwnedPID(vmID);
  if (pid == 0) return {};
  auto st = signal(pid, SIGTERM, st_.SocketPath(vmID));
  // A process that ended after its pid was read is already in the wanted state, so ErrNoProcess
  // counts as success.
  if (!st && !base::Is(st.error(), ErrNoProcess)) {
    return base::Failw(st.error(), "SIGTERM {} (pid {})", vmID, pid);
  }
  return {};
}

base::Status Provisioner::Shutdown(const base::Context& ctx, const std::string& vmID) {
  if (!PowerOff(ctx, vmID)) {
    if (auto st = Sigterm(vmID); !st) return st;
  }
  if (Pumps != nullptr) Pumps->Stop(vmID);
  return {};
}

base::Status Provisioner::Kill(const std::string& vmID) {
  if (Pumps != nullptr) Pumps->Stop(vmID);
  ::unlink(st_.SerialSocketPath(vmID).c_str());
  if (pid_t pid = OwnedPID(vmID); pid != 0) {
    auto st = signal(pid, SIGKILL, st_.SocketPath(vmID));
    if (!st && !base::Is(st.error(), ErrNoProcess)) {
      // Returning here keeps ch.pid, so a later call can still find the process that was not
      // killed.
      return base::Failw(st.error(), "SIGKILL {} (pid {})", vmID, pid);
    }
  }
  ::unlink(PidPath(vmID).c_str());
  return {};
}

base::Status Provisioner::Destroy(const base::Context& ctx, const std::string& vmID) {
  base::Status killed = Kill(vmID);
  if (auto st = net_->DeleteTap(ctx, vmID); !st) return st;
  return killed;
}

}  // namespace tarno::agent::cloudhv
