// tarno-fakehv: a stand-in for cloud-hypervisor in tests and benchmarks.
//
// It accepts only the command line the VM driver gives a hypervisor (anything else: a
// usage line and exit 1), checks that the firmware and every disk exist and that neither
// socket does, prints a few lines (one in ANSI colour) and serves:
//   - the API socket, HTTP/1.1: PUT "/api/v1/vm.power-button" answers 204, removes both
//     sockets and exits 0 (the guest powered off); GET "/api/v1/vmm.ping" answers 200;
//     other methods on those paths 405, other paths 404;
//   - the serial socket: one client at a time, a banner, then every byte echoed; lines
//     "!crash" (exit 1, sockets left behind), "!poweroff" (exit 0), "!drop" (the client is
//     disconnected) and "!flood N" (N bytes of output);
//   - SIGTERM: a clean exit 0.
// A boot it refuses prints "Error booting VM: <why>" and exits 1.
//
// Faults per VM come from "$FAKEHV_DIR/<vm>.faults.json" and events go to
// "$FAKEHV_DIR/<vm>.events.jsonl" (see journal.h): its start (argv, pid, session, process
// group, open descriptors and signal mask and ignored set as it found them), readiness, API
// calls, signals, console clients and its exit.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/fakehv/args.h"
#include "tools/fakehv/hv.h"
#include "tools/fakehv/journal.h"

namespace tarno::tools::fakehv {
namespace {

// The descriptors open when the process started, before it opened any of its own.
std::vector<int> OpenFds() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// "SigBlk", "SigIgn" and the like from /proc/self/status, as the kernel prints them.
std::string StatusField(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key + ":\t");
  if (at == std::string::npos) return {};
  at += key.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
}

int Main(int argc, char** argv) {
  std::vector<int> fds = OpenFds();
  std::string status;
  {
    std::ifstream in("/proc/self/status");
    status.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = ParseArgs(args);
  if (!parsed) {
    std::fprintf(stderr,
                 "tarno-fakehv: %s\nusage: tarno-fakehv --api-socket P --kernel F --cpus boot=N "
                 "--memory size=NM --disk path=P,image_type=raw[,readonly=on]... --net "
                 "tap=T,mac=M [--net ...] --serial socket=P --console off\n",
                 parsed.error().c_str());
    return 1;
  }
  const char* dir_env = std::getenv("FAKEHV_DIR");
  std::string dir = dir_env == nullptr ? "" : dir_env;
  std::string vm = parsed->VMID();
  Journal journal(dir, vm, ::getpid());
  journal.Write("start", {{"argv", args},
                          {"ppid", ::getppid()},
                          {"sid", ::getsid(0)},
                          {"pgid", ::getpgid(0)},
                          {"fds", fds},
                          {"sigblk", StatusField(status, "SigBlk")},
                          {"sigign", StatusField(status, "SigIgn")}});
  auto faults = LoadFaults(dir, vm);
  if (!faults) {
    std::fprintf(stderr, "tarno-fakehv: %s\n", faults.error().c_str());
    journal.Write("exit", {{"code", 1}, {"why", "bad faults file"}});
    return 1;
  }
  Hypervisor hv(std::move(*parsed), std::move(*faults), journal);
  return hv.Run();
}

}  // namespace
}  // namespace tarno::tools::fakehv

int main(int argc, char** argv) { return tarno::tools::fakehv::Main(argc, argv); }
