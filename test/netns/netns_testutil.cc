/*
 * Runs a gtest program's tests in a throwaway network namespace and supplies the pieces they build
 * networks from. The same binary plays two parts, chosen by an environment variable: the outer
 * process creates the namespace, starts itself again through ip, waits and deletes; the inner one
 * checks where it is, records the run's name and runs the tests. Names tie the two together: the
 * pid in them lets a later run recognise leftovers, and the common prefix lets the outer process
 * find what the inner one made. The helper objects own what they create and give it up in their
 * destructors.
 */
#include "test/netns/netns_testutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/agent/exec/exec.h"
#include "internal/base/context.h"

extern char** environ;

namespace tarno::testutil {
namespace {

constexpr char kEnvName[] = "TARNO_NETNS_RUN";
constexpr char kNamePrefix[] = "tarno-t";

// NetnsMain fills this in the inner process before the tests start; the tests read it through
// RunName.
std::string& RunNameStorage() {
  static std::string name;
  return name;
}

// Two paths lead to the same namespace when device and inode agree, because stat follows the /proc
// link to the namespace itself. A path that cannot be examined counts as different, which is why
// NetnsMain also demands a positive match with the run's own namespace.
bool SameFile(const char* a, const char* b) {
  struct stat sa{}, sb{};
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A failure is only printed: the callers are cleanup steps, one of them a destructor, with nobody
// to hand an error to.
void DeleteNamespace(const std::string& name) {
  auto out = agent::exec::HostRunner()(base::Context::Background(), "ip", {"netns", "del", name});
  if (!out.status) std::fprintf(stderr, "netns: cannot delete %s: %s", name.c_str(), out.text.c_str());
}

// Namespaces whose name begins with `prefix`, or, with an empty prefix, those of runs whose
// harness process no longer exists.
std::vector<std::string> Namespaces(const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir("/run/netns");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (!n.starts_with(kNamePrefix)) continue;
    if (!prefix.empty()) {
      // The dash limits the match to the run and its extras: tarno-t4321-00ab3f also takes
      // tarno-t4321-00ab3f-guest, but not a name that merely continues the digits.
      if (n == prefix || n.starts_with(prefix + "-")) out.push_back(n);
      continue;
    }
    // strtol stops at the dash, so tarno-t4321-00ab3f gives 4321; a name without a number gives 0
    // and is left alone. Signal 0 delivers nothing and only tests for existence. Only ESRCH counts
    // as gone, since EPERM would mean that the process lives under another user.
    const long pid = std::strtol(n.c_str() + std::strlen(kNamePrefix), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

class SkipAll : public ::testing::Environment {
 public:
  explicit SkipAll(std::string why) : why_(std::move(why)) {}
  // A skip raised while a global environment is set up makes gtest skip the program's tests
  // instead of running them.
  void SetUp() override { GTEST_SKIP() << why_; }

 private:
  std::string why_;
};

volatile sig_atomic_t g_child = 0;

void Forward(int sig) {
  // The check matters because kill with pid 0 would signal the whole process group, this process
  // included.
  if (g_child > 0) ::kill(g_child, sig);
}

// The outer process: makes the run's namespace, runs the program again inside it, and
// cleans up after it whatever way it ended.
int RunInside(const std::vector<std::string>& argv) {
  for (const std::string& stale : Namespaces("")) DeleteNamespace(stale);
  std::random_device rd;
  // The mask and the padding give six hex digits every time: 0xab3f becomes 00ab3f.
  const std::string name = fmt::format("{}{}-{:06x}", kNamePrefix, ::getpid(), rd() & 0xffffff);
  if (auto st = Cmd({"ip", "netns", "add", name}); !st) {
    std::fprintf(stderr, "netns: %s\n", st.error().c_str());
    return 1;
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    DeleteNamespace(name);
    return 1;
  }
  // readlink writes no terminator; the size passed above leaves room for this one.
  self[n] = 0;
  std::vector<std::string> args = {"ip", "netns", "exec", name, self};
  args.insert(args.end(), argv.begin() + 1, argv.end());
  std::vector<char*> cargs;
  // These pointers lead into the strings of args, so args must not change or go away before the
  // spawn.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::setenv(kEnvName, name.c_str(), 1);
  struct sigaction sa{};
  // With the default action a signal would end this process before it could delete the namespaces.
  // Passing it on lets the child end first, after which the cleanup below runs.
  sa.sa_handler = Forward;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  pid_t pid = -1;
  // This is the wait status of an exit with code 1, so a failed spawn is reported as failure by
  // the code at the end.
  int status = 1 << 8;
  if (::posix_spawnp(&pid, "ip", nullptr, nullptr, cargs.data(), environ) == 0) {
    g_child = pid;
    // A forwarded signal interrupts waitpid, as the handler is installed without SA_RESTART; the
    // wait has to go on until the child has ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (const std::string& ns : Namespaces(name)) DeleteNamespace(ns);
  // This follows the shell's convention: a child killed by SIGTERM, signal 15, gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

const std::string& IpPath() {
  static const std::string path = [] {
    const char* env = std::getenv("PATH");
    std::string dirs = env ? env : "/usr/sbin:/usr/bin:/sbin:/bin";
    // The bound includes the size itself so that an empty last element is tried too. For "/a:/b"
    // the loop tries /a/ip, moves to 3, tries /b/ip, and ends at 6.
    for (size_t at = 0; at <= dirs.size();) {
      size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      std::string p = dirs.substr(at, end - at) + "/ip";
      if (::access(p.c_str(), X_OK) == 0) return p;
      at = end + 1;
    }
    return std::string("/usr/sbin/ip");
  }();
  return path;
}

const std::string& RunName() { return RunNameStorage(); }

base::Result<std::string> Cmd(const std::vector<std::string>& argv) {
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  auto out = agent::exec::HostRunner()(ctx, argv.at(0), {argv.begin() + 1, argv.end()});
  if (!out.status) {
    return base::Failf("{}: {}: {}", fmt::join(argv, " "), out.status.error().Text(), out.text);
  }
  return out.text;
}

base::Status CmdAll(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& argv : commands) {
    if (auto r = Cmd(argv); !r) return base::Fail(r.error());
  }
  return {};
}

base::Result<Netns> Netns::Make(const std::string& suffix) {
  const std::string name = RunName() + "-" + suffix;
  if (auto st = Cmd({"ip", "netns", "add", name}); !st) return base::Fail(st.error());
  // From here the object owns the namespace, so the return on a failed loopback setup deletes it
  // again.
  Netns ns(name);
  if (auto st = Cmd(ns.Exec({"ip", "link", "set", "lo", "up"})); !st) return base::Fail(st.error());
  return ns;
}

Netns::~Netns() {
  // The name is empty in a moved-from object, so one namespace is deleted once.
  if (!name_.empty()) DeleteNamespace(name_);
}

std::vector<std::string> Netns::Exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {IpPath(), "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

namespace {
sockaddr_in InetAddr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}
}  // namespace

base::Result<std::unique_ptr<Udp>> Udp::Bind(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  // Ownership starts before bind, so a failed bind closes the descriptor; its errno is read before
  // the destructor runs.
  auto u = std::unique_ptr<Udp>(new Udp(fd));
  // Without SO_BROADCAST, Linux refuses to send to a broadcast address.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in a = InetAddr(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return base::Fail(base::ErrnoError("bind", errno));
  return u;
}

Udp::~Udp() { ::close(fd_); }

base::Status Udp::SendTo(const std::string& ip, uint16_t port, const std::string& text) {
  sockaddr_in a = InetAddr(ip, port);
  if (::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    return base::Fail(base::ErrnoError("sendto", errno));
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> Udp::Recv(std::chrono::milliseconds within) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout and a poll error both come back as nullopt. A negative duration would wait without
  // limit.
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
  // A longer datagram is cut to 2048 bytes and the rest is lost.
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  return std::make_pair(std::string(ip), std::string(buf, static_cast<size_t>(n)));
}

base::Status Veth(const std::string& outer, const std::string& inner, const Netns& ns) {
  // A namespace is torn down by the kernel in the background, so the outer end of a pair
  // whose inner end lived in an earlier test's namespace can still be here; deleting it
  // here is synchronous and takes its peer with it.
  [[maybe_unused]] auto stale = Cmd({"ip", "link", "del", outer});
  // The order matters: the inner end is brought up after the move, through the namespace, because
  // changing namespace takes a link down and out of reach from here.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", outer, "type", "veth", "peer", "name", inner},
           {"ip", "link", "set", inner, "netns", ns.name()},
           {"ip", "link", "set", outer, "up"},
           ns.Exec({"ip", "link", "set", inner, "up"}),
       }) {
    if (auto st = Cmd(argv); !st) return base::Fail(st.error());
  }
  return {};
}

base::Result<std::unique_ptr<Dnsmasq>> Dnsmasq::Start(const Netns& ns, const std::string& iface,
                                                       const std::string& first, const std::string& last) {
  auto d = std::unique_ptr<Dnsmasq>(new Dnsmasq());
  // Set before the first return, since the destructor removes this directory even when the start
  // fails halfway.
  d->dir_ = "/tmp/" + ns.name() + "-dnsmasq-" + iface;
  if (auto r = Cmd({"mkdir", "-p", d->dir_}); !r) return base::Fail(r.error());
  // Port 0 switches the DNS service off and leaves DHCP. Staying root lets dnsmasq write its lease
  // file into the directory that root has just made.
  d->proc_ = std::make_unique<e2e::Process>(ns.Exec({
      "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0", "--user=root",
      "--interface=" + iface, "--bind-interfaces", "--dhcp-range=" + first + "," + last + ",1h",
      "--dhcp-leasefile=" + d->dir_ + "/leases", "--pid-file=" + d->dir_ + "/pid", "--log-facility=-",
      "--log-dhcp", "--no-ping"}));
  // It is ready once it says which range it serves.
  if (!d->proc_->WaitForLine("DHCP, IP range", std::chrono::seconds(20))) {
    return base::Failf("dnsmasq did not start: {}", d->proc_->Stderr());
  }
  return d;
}

Dnsmasq::~Dnsmasq() {
  // The process goes first, so that it does not write into the directory while it is being
  // removed.
  proc_.reset();
  [[maybe_unused]] auto gone = Cmd({"rm", "-rf", dir_});
}

std::string Dnsmasq::Log() { return proc_->Stderr(); }

int NetnsMain(int argc, char** argv) {
  const std::vector<std::string> original(argv, argv + argc);  // before gtest takes its flags
  ::testing::InitGoogleTest(&argc, argv);
  const char* inside = std::getenv(kEnvName);
  // Listing runs no test: no namespace (the build lists shared programs' tests after linking).
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (::geteuid() != 0) {
    const std::string why = fmt::format("needs root to make network namespaces (running as uid {})", ::geteuid());
    std::printf("netns: skipped: %s\n", why.c_str());
    ::testing::AddGlobalTestEnvironment(new SkipAll(why));
    return RUN_ALL_TESTS();
  }
  if (inside == nullptr) return RunInside(original);
  // Nothing below may touch the host's own network: make sure this is not it.
  if (SameFile("/proc/self/ns/net", "/proc/1/ns/net") ||
      !SameFile("/proc/self/ns/net", (std::string("/run/netns/") + inside).c_str())) {
    std::fprintf(stderr, "netns: refusing to run: not inside the run's own namespace %s\n", inside);
    return 1;
  }
  // This must precede the tests: Netns::Make builds its names from it, and the outer process finds
  // them by that prefix.
  RunNameStorage() = inside;
  if (auto st = Cmd({"ip", "link", "set", "lo", "up"}); !st) {
    std::fprintf(stderr, "netns: %s\n", st.error().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}

}  // namespace tarno::testutil
