// The server side of the agent-link benchmark: a real store, registry, hub and sync Service
// on a QUIC listener, with N enrolled hosts of one VM each. bench/sync/run.sh connects the
// fake agent's load mode to it.
//
// Phases, each announced on standard output:
//   "listening <addr> <pin> <credentials file>"   hosts made, listener up
//   "online <n> <seconds>"                         every host has reported
//   "steady cpu_percent=.. rss_mib=.. hwm_mib=.. threads=.."  server cost over --steady
//                                                  with all agents connected and reporting
//   "change <host> <epoch> <t_change_ns> <t_poke_ns>"  one per store change: the VM's power
//                                                  flipped, then the host poked (steady
//                                                  clock, CLOCK_MONOTONIC nanoseconds)
//   "changes cpu_percent=.. rss_mib=.. hwm_mib=.. threads=.."  server cost during the
//                                                  change phase
//   "done"
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/file.h"
#include "internal/base/futex_policy.h"
#include "internal/base/log.h"
#include "internal/base/malloc_policy.h"
#include "internal/base/signals.h"
#include "internal/flags/flags.h"
#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/hub/hub.h"
#include "internal/server/registry/registry.h"
#include "internal/server/store/store.h"
#include "internal/server/syncsvc/syncsvc.h"
#include "internal/transport/quic.h"
#include "internal/transport/tls.h"

namespace {

using namespace tarno;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Sets up a store with enrolled hosts, serves them over QUIC from a detached thread, and then acts
// as the load driver on the main thread. Parse fills the settings and Run works through the phases
// in order: credentials are on disk before the listening line is printed, and measuring starts
// once the registry shows every host online. The driver and the serving thread share the store,
// registry and hub; a change is written to the store first and the hub is poked afterwards. Meter
// brackets the steady phase and the change phase, so setup cost stays out of the CPU figures.
const std::string kSecret = "bench-host-secret-0123456789abcdef0123456789";

struct Args {
  std::string dir;
  int agents = 1000;
  int changes = 2000;
  base::Duration change_every = 10ms;
  base::Duration steady = 30s;
  base::Duration online_wait = 120s;
};

// User plus system time of the whole process since it started, all threads included; only the
// difference between two calls says anything about a phase.
double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Usage {
  double rss_mib = 0, hwm_mib = 0;
  int threads = 0;
};

// VmRSS and VmHWM of this process in MiB, and its threads.
Usage Memory() {
  // An unreadable status file becomes an empty string, so the loop finds nothing and the figures
  // stay 0.
  std::istringstream in(base::ReadFile("/proc/self/status").value_or(""));
  Usage u;
  for (std::string line; std::getline(in, line);) {
    // The kernel reports these sizes in kB, and stod skips the leading blanks and stops before the
    // unit: "VmRSS:   204800 kB" gives 204800 / 1024 = 200 MiB.
    if (line.rfind("VmRSS:", 0) == 0) u.rss_mib = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) u.hwm_mib = std::stod(line.substr(6)) / 1024;
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
  }
  return u;
}

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Standard output is fully buffered when it is a pipe; without the flush a script waiting for a
  // phase line would not see it in time.
  std::fflush(stdout);
}

// Measures CPU and memory over a phase.
class Meter {
 public:
  // The phase begins at construction, so a Meter has to be created right before the work it
  // measures.
  Meter() : cpu_(CPUSeconds()), at_(SteadyClock::now()) {}
  std::string Figures() const {
    const double wall = std::chrono::duration<double>(SteadyClock::now() - at_).count();
    const double cpu = CPUSeconds() - cpu_;
    const Usage u = Memory();
    // The percentage is relative to one core and can pass 100: 45 CPU seconds over 30 s of wall
    // time print 150.0. Memory and threads are read at this moment, and hwm_mib is the peak since
    // the process started, not the peak of the phase.
    return fmt::format(
        "cpu_percent={:.1f} rss_mib={:.0f} hwm_mib={:.0f} threads={} seconds={:.1f}",
        100 * cpu / wall, u.rss_mib, u.hwm_mib, u.threads, wall);
  }

 private:
  double cpu_;
  SteadyClock::time_point at_;
};

int64_t Ns(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

base::Result<Args> Parse(const std::vector<std::string>& argv) {
  Args a;
  // The integer flags are parsed as 64-bit values, so these copies carry the defaults in and are
  // narrowed back into Args after parsing.
  int64_t agents = a.agents, changes = a.changes;
  flags::FlagSet fs("sync_bench_server",
                    [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); });
  fs.String(&a.dir, "dir", "directory of the benchmark's database (required)");
  fs.Int64(&agents, "agents", "agents whose hosts are enrolled");
  fs.Int64(&changes, "changes", "desired-state changes made once every agent is online");
  fs.Duration(&a.change_every, "change-every", "pause between two changes");
  fs.Duration(&a.steady, "steady", "how long the server's steady cost is measured");
  fs.Duration(&a.online_wait, "online-wait", "how long to wait for every agent to come online");
  if (auto rest = fs.Parse(argv); !rest) return base::Fail(rest.error());
  if (a.dir.empty()) return base::Fail("--dir is required");
  a.agents = static_cast<int>(agents);
  a.changes = static_cast<int>(changes);
  return a;
}

// Each return is a failure with code 1; a successful run ends the process at the bottom instead of
// returning.
int Run(const Args& a) {
  auto opened = server::store::Store::Open(a.dir + "/tarno.db", "10.0.0.0/8");
  if (!opened) return std::fprintf(stderr, "open store: %s\n", opened.error().c_str()), 1;
  auto& st = **opened;
  auto cert = st.ServerCert();
  auto key = st.ServerKeyPEM();
  if (!cert || !key) return std::fprintf(stderr, "server cert\n"), 1;

  // Hosts, one VM each, and their credentials.
  auto tenant = st.CreateTenantForIdentity("https://issuer.bench", "bench", "bench@example.test");
  if (!tenant) return std::fprintf(stderr, "tenant: %s\n", tenant.error().c_str()), 1;
  // Parallel lists: hosts[i] runs vms[i], which the change phase relies on when it uses one index
  // for both.
  std::vector<std::string> hosts, vms;
  const std::string creds_path = a.dir + "/credentials.txt";
  {
    std::string creds;
    for (int i = 0; i < a.agents; ++i) {
      auto token = st.CreateEnrollmentToken(tenant->ID);
      if (!token) return std::fprintf(stderr, "token: %s\n", token.error().c_str()), 1;
      server::store::EnrollFacts facts;
      facts.Name = fmt::format("host-{}", i);
      facts.OS = "linux";
      facts.Arch = "amd64";
      facts.Provisioner = "cloudhv";
      auto h = st.RedeemEnrollmentToken(*token, facts);
      if (!h) return std::fprintf(stderr, "enroll: %s\n", h.error().c_str()), 1;
      server::store::VM vm;
      vm.HostID = h->ID;
      vm.Name = fmt::format("vm-{}", i);
      vm.ImageURL = "https://images.bench/debian.qcow2";
      vm.ImageSHA256 = std::string(64, 'a');
      vm.CloudInit = "#cloud-config\npackages: [nginx]\n";
      vm.VCPUs = 2;
      vm.MemMB = 2048;
      vm.DiskGB = 20;
      vm.PowerState = "running";
      if (auto s = st.CreateVM(vm); !s) return std::fprintf(stderr, "vm: %s\n", s.error().c_str()), 1;
      // The change phase addresses VMs by ID, which is read back here through the name, unique per
      // i within the one tenant.
      auto got = st.VMByTenantName(tenant->ID, vm.Name);
      if (!got) return 1;
      hosts.push_back(h->ID);
      vms.push_back(got->ID);
      // Signed with the same secret the Service receives below, one credential per line in host
      // order.
      creds += server::hosttoken::Mint(kSecret, h->ID, h->CredGeneration,
                                       std::chrono::system_clock::now()) +
               "\n";
    }
    if (auto w = base::WriteFileAtomic(creds_path, creds, 0600); !w) {
      return std::fprintf(stderr, "credentials: %s\n", w.error().c_str()), 1;
    }
  }

  auto tls = transport::ServerTLS(cert->PEM, *key);
  if (!tls) return 1;
  transport::QUICConfig qc = transport::SyncQUICConfig();
  qc.accept_backlog = 1024;
  // Port 0 lets the kernel choose a free port; the listening line passes the chosen address on.
  auto ln = transport::Listen("127.0.0.1:0", *tls, qc);
  if (!ln) return std::fprintf(stderr, "listen: %s\n", ln.error().c_str()), 1;
  server::registry::Registry reg;
  server::hub::Hub hub;
  server::syncsvc::Service svc(st, reg, hub, kSecret, base::Duration::zero());
  const base::Context forever = base::Context::Background();
  std::thread([&] { (void)svc.Serve(forever, **ln); }).detach();
  Print(fmt::format("listening {} {} {}", (*ln)->Addr(), cert->Fingerprint, creds_path));

  // Every host online.
  const auto start = SteadyClock::now();
  for (;;) {
    int online = 0;
    for (const auto& h : hosts) {
      auto s = reg.Get(h);
      // A host without a registry entry counts as offline.
      online += s && s->Online ? 1 : 0;
    }
    if (online == a.agents) break;
    if (SteadyClock::now() - start > a.online_wait) {
      std::fprintf(stderr, "only %d of %d hosts online\n", online, a.agents);
      return 1;
    }
    // The poll interval limits the precision of the printed online time to about 200 ms.
    std::this_thread::sleep_for(200ms);
  }
  Print(fmt::format("online {} {:.1f}", a.agents,
                    std::chrono::duration<double>(SteadyClock::now() - start).count()));

  {
    Meter m;
    std::this_thread::sleep_for(a.steady);
    Print("steady " + m.Figures());
  }

  {
    Meter m;
    // A fixed seed repeats the same sequence of hosts from run to run for the same number of
    // agents.
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> pick(0, hosts.size() - 1);
    // Mirrors the stored power states, all "running" at first, so each write is a real flip: a
    // host picked twice goes to "stopped" and back.
    std::vector<bool> stopped(hosts.size(), false);
    auto next = SteadyClock::now();
    for (int i = 0; i < a.changes; ++i) {
      std::this_thread::sleep_until(next);
      // Deadlines advance from the schedule, not from the end of the work. With 10 ms steps, a
      // change that takes 25 ms leaves the deadlines at 10 and 20 ms already past, and the
      // following changes start without a pause until the schedule is met again.
      next += a.change_every;
      const size_t k = pick(rng);
      const auto t_change = SteadyClock::now();
      stopped[k] = !stopped[k];
      if (auto s = st.SetVMPower(vms[k], stopped[k] ? "stopped" : "running"); !s) {
        std::fprintf(stderr, "change: %s\n", s.error().c_str());
        return 1;
      }
      // Read after the write so that the printed epoch includes this change. The read lies between
      // the two timestamps, so t_poke minus t_change covers it as well as the write.
      auto spec = st.SpecForHost(hosts[k]);
      if (!spec) return 1;
      const auto t_poke = SteadyClock::now();
      hub.Poke(hosts[k]);
      Print(fmt::format("change {} {} {} {}", hosts[k], spec->Epoch, Ns(t_change), Ns(t_poke)));
    }
    // Still inside the Meter: with the defaults, about 20 s of changes become at least 22 s of
    // wall time in the percentage.
    std::this_thread::sleep_for(2s);  // the last snapshots land
    Print("changes " + m.Figures());
  }
  Print("done");
  // Leave with every session still open: counting agent disconnects stays meaningful.
  base::FlushLogs();
  // Exiting from inside Run keeps the listener, hub and store alive for the detached thread, which
  // holds references to them.
  base::ExitProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  tarno::base::SetMallocPolicy();  // as tarno-server does
  tarno::base::UseSystemFutexHash();
  tarno::base::BlockSignals();
  auto args = Parse({argv + 1, argv + argc});
  if (!args) {
    std::fprintf(stderr, "sync_bench_server: %s\n", args.error().c_str());
    // Exit code 2 marks bad arguments, as opposed to 1 for a run that failed.
    tarno::base::ExitProcess(2);
  }
  int code = Run(*args);
  tarno::base::FlushLogs();
  tarno::base::ExitProcess(code);
}
