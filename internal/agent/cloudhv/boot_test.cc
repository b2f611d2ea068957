// Starting hypervisors and finding them again: real tarno-fakehv processes on a real state
// directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/cloudhv/cloudhv_testutil.h"
#include "internal/agent/statelock/statelock.h"
#include "internal/base/file.h"

namespace tarno::agent::cloudhv {
namespace {

using namespace std::chrono_literals;
using testutil::DriverTest;
using ::testing::ElementsAre;

// A missing or unreadable file reads as empty text, so callers cannot tell the two apart.
std::string Slurp(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : "";
}

// Pins the full argument list, the pid file, the log mode and the calls to the network and the
// pumps. The second case adds the optional parts: two volumes and a second interface.
TEST_F(DriverTest, BootStartsTheHypervisorWithItsExactCommandLine) {
  struct Case {
    std::string name;
    std::vector<std::string> volumes;
    std::string network;
  } cases[] = {
      {"plain", {}, ""},
      {"two volumes and a named network", {"aaaa0000000000000000000000000001",
                                           "aaaa0000000000000000000000000002"}, "lab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vm = NewVMID();
    state::VMSpec spec = Spec(vm);
    spec.VCPUs = 2;
    spec.MemMB = 768;
    spec.Network = c.network;
    if (!c.volumes.empty()) spec.VolumeIDs = c.volumes;
    auto d = NewDriver("boot-1");
    pid_t pid = BootReady(*d, spec);
    ASSERT_GT(pid, 0);

    // Written out by hand rather than taken from BuildArgs, so that a change there shows up as a
    // difference.
    std::vector<std::string> want = {
        fakehv::testutil::Program(),
        "--api-socket", st_->VMDir(vm) + "/ch.sock",
        "--kernel", firmware_,
        "--cpus", "boot=2",
        "--memory", "size=768M",
        "--disk", "path=" + st_->VMDir(vm) + "/disk.raw,image_type=raw",
        "path=" + st_->VMDir(vm) + "/seed.iso,image_type=raw,readonly=on"};
    for (const std::string& vol : c.volumes) {
      want.push_back("path=" + dir_ + "/state/volumes/" + vol + "/disk.raw,image_type=raw");
    }
    // A tap name is a 4-character prefix and the first 8 characters of the VM id, 12 in all, which
    // fits Linux's limit of 15 for interface names.
    want.insert(want.end(), {"--net", "tap=vmt-" + vm.substr(0, 8) + ",mac=" + state::MAC(vm)});
    if (!c.network.empty()) {
      want.insert(want.end(),
                  {"--net", "tap=vml-" + vm.substr(0, 8) + ",mac=" + state::NetMAC(vm)});
    }
    want.insert(want.end(),
                {"--serial", "socket=" + st_->VMDir(vm) + "/serial.sock", "--console", "off"});
    // The program plus 17 arguments: 8 up to the memory size, 3 for the disks, 2 for the network
    // and 4 for serial and console.
    if (c.volumes.empty()) {
      ASSERT_EQ(want.size(), 1u + 17u);
    }

    auto start = EventsOf(vm).WaitFor("start", 5s);
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->at("argv").get<std::vector<std::string>>(), want);
    EXPECT_EQ(start->at("pid").get<pid_t>(), pid);

    // A superset check allows other network calls. Without a named network the CreateTap entry
    // ends in a space, since the empty name is still appended.
    EXPECT_THAT(net_.Calls(), ::testing::IsSupersetOf(
                                  {"ReserveIP " + vm, "CreateTap " + vm + " 10.77.1.2 " +
                                                          c.network}));
    EXPECT_THAT(pumps_.Calls(), ::testing::Contains("Ensure " + vm));
    // The file holds two lines, the pid and then the boot id the driver was created with.
    EXPECT_EQ(Slurp(PidPath(vm)), std::to_string(pid) + "\nboot-1\n");
    struct stat log {};
    ASSERT_EQ(::stat((st_->VMDir(vm) + "/ch.log").c_str(), &log), 0);
    EXPECT_EQ(log.st_mode & 0777, 0600u);

    // The second and third drivers never started this process, so their answers rest on the pid
    // file alone: the same boot id finds it, another one does not.
    EXPECT_TRUE(d->Running(vm));
    EXPECT_TRUE(NewDriver("boot-1")->Running(vm)) << "a restarted agent finds it";
    EXPECT_FALSE(NewDriver("boot-2")->Running(vm)) << "after a host reboot nothing runs";
  }
}

// A signal mask and a descriptor that the agent would leak without care.
class DirtyAgentThread {
 public:
  // Blocked and ignored signals both survive an exec, so a child started in this state would
  // inherit them unless the start code resets them.
  DirtyAgentThread() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGUSR1);
    // The mask belongs to the calling thread alone, so the object must be destroyed on the thread
    // that built it.
    pthread_sigmask(SIG_BLOCK, &block, &old_);
    // Unlike the mask, this setting covers the whole process until the destructor puts the old
    // handler back.
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
    leaky_ = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  }
  ~DirtyAgentThread() {
    ::close(leaky_);
    ::signal(SIGPIPE, old_pipe_);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  sighandler_t old_pipe_;
  int leaky_;
};

TEST_F(DriverTest, HypervisorInheritsNothingOfTheAgent) {
  const std::string vm = NewVMID();
  // Held across the boot, so that its descriptor is one the child could inherit.
  auto lock = statelock::Acquire(st_->Dir());
  ASSERT_TRUE(lock.has_value()) << lock.error().Text();
  auto d = NewDriver();
  pid_t pid;
  {
    // The inner scope limits the altered state to the boot itself; the checks below run with the
    // old settings.
    DirtyAgentThread dirty;
    pid = BootReady(*d, Spec(vm));
  }
  ASSERT_GT(pid, 0);
  auto start = EventsOf(vm).WaitFor("start", 5s);
  ASSERT_TRUE(start.has_value());
  // Only the standard streams may be open: the state lock and the /dev/null descriptor opened
  // without O_CLOEXEC must both be gone.
  EXPECT_EQ(start->at("fds").get<std::vector<int>>(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(start->at("sid").get<pid_t>(), pid) << "leads a session of its own";
  EXPECT_EQ(start->at("pgid").get<pid_t>(), pid);
  // Sixteen hex zeros cover 64 signals, so none is blocked, although three were in the starting
  // thread.
  EXPECT_EQ(start->at("sigblk").get<std::string>(), "0000000000000000");
  // glibc's posix_spawn itself leaves its two internal signals (32, 33) ignored.
  EXPECT_EQ(std::stoull(start->at("sigign").get<std::string>(), nullptr, 16) &
                ~((1ull << 31) | (1ull << 32)),
            0u);

  // A descriptor inherited by the running hypervisor could keep the lock held after this release,
  // and the next Acquire would then fail.
  lock->Release();
  auto again = statelock::Acquire(st_->Dir());
  EXPECT_TRUE(again.has_value()) << "the hypervisor holds the state lock: "
                                 << again.error().Text();
  EXPECT_TRUE(d->Running(vm));
}

// The process stays alive throughout, so each answer depends only on the text of the file. Another
// boot's id rejects the pid, a missing id line is accepted, and spaces around either value are
// ignored.
TEST_F(DriverTest, RunningReadsThePidFileOfThisBoot) {
  const std::string vm = NewVMID();
  auto d = NewDriver("boot-1");
  EXPECT_FALSE(d->Running(vm)) << "no VM directory";
  pid_t pid = BootReady(*d, Spec(vm));
  ASSERT_GT(pid, 0);
  struct Case {
    std::string content;
    bool running;
  } cases[] = {
      {"", false},
      {"abc\nboot-1\n", false},
      {std::to_string(pid) + "\nboot-0\n", false},
      {std::to_string(pid) + "\n", true},
      {" " + std::to_string(pid) + " \n boot-1 \n", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(PidPath(vm), c.content, 0600).has_value());
    EXPECT_EQ(d->Running(vm), c.running) << testing::PrintToString(c.content);
  }
  std::filesystem::remove(PidPath(vm));
  EXPECT_FALSE(d->Running(vm)) << "no ch.pid";
  // The hypervisor is still running, and with the file back it can be found again.
  ASSERT_TRUE(base::WriteFileAtomic(PidPath(vm), std::to_string(pid) + "\n", 0600).has_value());
}

// Processes that a pid file may name by mistake or by reuse of the number.
TEST_F(DriverTest, NeverSignalsAProcessThatIsNotThisVMsHypervisor) {
  const std::string vm = NewVMID(), other_vm = NewVMID();
  auto d = NewDriver("boot-1");
  pid_t other = BootReady(*d, Spec(other_vm));
  ASSERT_GT(other, 0);
  // Sets the VM up without starting it, so the pid files written below are the only claim that it
  // runs.
  ASSERT_NO_FATAL_FAILURE(Prepare(Spec(vm)));

  auto out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto sleeper = exec::Start("sleep", {"30"}, out);
  ASSERT_TRUE(sleeper.has_value());
  // Exits at once and is not collected: a zombie whose command line once named this VM.
  auto zombie = exec::Start("sh", {"-c", "exit 0", "sh", "--api-socket", st_->SocketPath(vm)}, out);
  ASSERT_TRUE(zombie.has_value());
  // Waits for the exit without collecting it; the process has to remain a zombie until the Wait at
  // the end.
  ASSERT_TRUE(fakehv::testutil::WaitExit(zombie->Pid(), 10s));
  ::close(out);

  struct Case {
    std::string name;
    pid_t pid;
  } cases[] = {
      {"a live sleep", sleeper->Pid()},
      {"another VM's hypervisor", other},
      {"a zombie", zombie->Pid()},
  };
  // Each file carries the current boot id, so the boot check passes and only a look at the process
  // itself can reject the pid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = base::Context::Background();
    ASSERT_TRUE(base::WriteFileAtomic(PidPath(vm), std::to_string(c.pid) + "\nboot-1\n", 0600)
                    .has_value());
    EXPECT_FALSE(d->Running(vm));
    EXPECT_TRUE(d->Shutdown(ctx, vm).has_value());  // no API socket: SIGTERM, to nobody
    EXPECT_TRUE(d->Destroy(ctx, vm).has_value());   // SIGKILL, to nobody
    // Destroy removes the file even though it had nothing to kill; the next round writes a new
    // one.
    EXPECT_FALSE(std::filesystem::exists(PidPath(vm)));
  }
  // With WNOHANG, waitpid returns 0 while the child still runs. A killed sleep would return its
  // pid instead.
  int status = 0;
  EXPECT_EQ(::waitpid(sleeper->Pid(), &status, WNOHANG), 0) << "the sleep was signalled";
  EXPECT_TRUE(d->Running(other_vm)) << "the other VM was signalled";
  EXPECT_EQ(EventsOf(other_vm).Count("signal"), 0);
  // Ends the sleep and collects it. Death by a signal is reported as an error, hence the expected
  // false.
  EXPECT_FALSE(sleeper->Kill().has_value());
  // Succeeds because the shell exited with status 0 and nothing had collected it before.
  EXPECT_TRUE(zombie->Wait().has_value());
}

TEST_F(DriverTest, PidsThatAreNoProcessAreNeverSignalled) {
  const std::string vm = NewVMID();
  ASSERT_NO_FATAL_FAILURE(Prepare(Spec(vm)));
  auto d = NewDriver("boot-1");
  std::vector<pid_t> signalled;
  // Records each attempt and then passes it on, so an empty list at the end proves that no signal
  // was tried at all.
  d->signal = [&](pid_t pid, int sig, const std::string& sock) {
    signalled.push_back(pid);
    return SignalHypervisor(pid, sig, sock);
  };
  // For kill, 0 means the caller's own process group, -1 every process it may signal, and -4242
  // the group 4242. 4294967297 is 2^32 + 1, which would become pid 1 if cut to 32 bits.
  for (std::string pid : {"0", "-1", "-4242", "4294967297"}) {
    ASSERT_TRUE(base::WriteFileAtomic(PidPath(vm), pid + "\nboot-1\n", 0600).has_value());
    EXPECT_FALSE(d->Running(vm)) << pid;
    EXPECT_TRUE(d->Destroy(base::Context::Background(), vm).has_value()) << pid;
  }
  EXPECT_TRUE(signalled.empty());
  // The function is also called directly, since it must refuse such pids even when a caller has
  // not checked them.
  EXPECT_FALSE(SignalHypervisor(0, 0, "x").has_value());
  EXPECT_TRUE(base::Is(SignalHypervisor(-1, SIGKILL, "x").error(), ErrNoProcess));
}

TEST_F(DriverTest, FailedBootLeavesACleanReason) {
  const std::string vm = NewVMID();
  // The tab in the message shows that the reported reason has control characters turned into
  // spaces.
  fakehv::testutil::WriteFaults(fake_dir_, vm, {{"boot_error", "no bootable\tdevice found"}});
  ASSERT_NO_FATAL_FAILURE(Prepare(Spec(vm)));
  booted_.push_back(vm);
  auto d = NewDriver();
  // Before the first boot there is no output to draw a reason from, so the answer is empty.
  EXPECT_EQ(d->FailureReason(vm), "");
  ASSERT_TRUE(d->Boot(base::Context::Background(), vm, Spec(vm)).has_value());
  auto start = EventsOf(vm).WaitFor("start", 5s);
  ASSERT_TRUE(start.has_value());
  // The log is complete only once the process has ended, so the reason is read after that.
  ASSERT_TRUE(fakehv::testutil::WaitExit(start->at("pid").get<pid_t>(), 10s));
  EXPECT_FALSE(d->Running(vm));
  EXPECT_EQ(d->FailureReason(vm), "Error booting VM: no bootable device found");
  // The log keeps the raw colour codes, which shows that FailureReason removes them when reading
  // and that the file itself is left as written.
  EXPECT_NE(Slurp(st_->VMDir(vm) + "/ch.log").find("\x1b[1;31m"), std::string::npos)
      << "the fake's line is coloured";
}

TEST_F(DriverTest, BootsAgainAfterACrash) {
  const std::string vm = NewVMID();
  // The fake ends itself 50 ms after it starts, without removing its sockets.
  fakehv::testutil::WriteFaults(fake_dir_, vm, {{"crash_after_ms", 50}});
  auto d = NewDriver();
  pid_t first = BootReady(*d, Spec(vm));
  ASSERT_GT(first, 0);
  ASSERT_TRUE(EventsOf(vm).WaitFor("exit", 10s).has_value());
  ASSERT_TRUE(fakehv::testutil::WaitExit(first, 10s));
  EXPECT_FALSE(d->Running(vm));
  EXPECT_TRUE(std::filesystem::exists(st_->SocketPath(vm))) << "a crash leaves its sockets";
  EXPECT_EQ(d->FailureReason(vm), "VM " + vm + " ended: crash");

  // An empty object clears the crash, so the second process stays up.
  fakehv::testutil::WriteFaults(fake_dir_, vm, nlohmann::json::object());
  ASSERT_TRUE(d->Boot(base::Context::Background(), vm, Spec(vm)).has_value());
  // The 1 skips the ready event of the first process, which is still among the VM's events.
  auto ready = EventsOf(vm).WaitFor("ready", 10s, 1);
  ASSERT_TRUE(ready.has_value()) << "stale sockets were not removed";
  EXPECT_NE(ready->at("pid").get<pid_t>(), first);
  EXPECT_TRUE(d->Running(vm));
  std::string log = Slurp(st_->VMDir(vm) + "/ch.log");
  size_t boots = 0;
  // The step by one moves past the match just counted; without it find would return the same place
  // for ever.
  for (size_t at = 0; (at = log.find("Booting VM", at)) != std::string::npos; at++) boots++;
  EXPECT_EQ(boots, 2u) << "ch.log is appended to";
}

// Every live process whose command line names `socket` as its API socket.
std::vector<pid_t> Serving(const std::string& socket) {
  std::vector<pid_t> found;
  // /proc ends each argument with a null byte. Including those bytes makes the match cover whole
  // arguments, so a longer path that begins with this one does not count.
  const std::string needle = std::string("--api-socket") + '\0' + socket + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Process directories have names made only of digits; the other entries of /proc are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends during the scan reads as empty text and so does not match. The same
    // holds for a zombie, whose command line is empty.
    if (Slurp(entry.path() / "cmdline").find(needle) != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// The cases follow the steps of Boot: address, tap, log file, program start, pid file. Each one
// lets the steps before it succeed, so the error text shows where Boot stopped.
TEST_F(DriverTest, BootFailures) {
  const base::Error no_ip("no free address"), busy("tap busy");
  struct Case {
    std::string name;
    std::function<void(const std::string& vm, Provisioner& d)> arrange;
    std::function<std::string(const std::string& vm)> want;
  } cases[] = {
      {"address", [&](const std::string&, Provisioner&) { net_.reserve_error = no_ip; },
       [](const std::string& vm) { return "attach network " + vm + ": no free address"; }},
      {"tap", [&](const std::string&, Provisioner&) { net_.create_error = busy; },
       [](const std::string& vm) { return "attach network " + vm + ": tap busy"; }},
      {"no VM directory",
       [&](const std::string& vm, Provisioner&) { std::filesystem::remove_all(st_->VMDir(vm)); },
       [](const std::string& vm) { return "open ch.log " + vm + ": No such file or directory"; }},
      {"no program", nullptr,
       [](const std::string& vm) {
         return "cloud-hypervisor start " + vm +
                ": exec \"/nonexistent/cloud-hypervisor\": No such file or directory";
       }},
      {"pid file", [&](const std::string& vm, Provisioner&) {
         // A directory under the pid file's name makes the write fail after the hypervisor has
         // started, the one case here in which a process has to be killed.
         std::filesystem::create_directory(PidPath(vm));
       },
       [&](const std::string& vm) {
         return "track cloud-hypervisor " + vm + ": write pidfile " + PidPath(vm) +
                ": Is a directory";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vm = NewVMID();
    // The fake network is shared by all cases, so an error set by an earlier one would hide the
    // failure under test.
    net_.reserve_error.reset();
    net_.create_error.reset();
    ASSERT_NO_FATAL_FAILURE(Prepare(Spec(vm)));
    std::unique_ptr<Provisioner> d;
    // A case without an arrange step gets a driver whose program path does not exist, because the
    // path is fixed when the driver is built.
    if (c.arrange) {
      d = NewDriver();
      // Runs after Prepare, since some cases remove or block what Prepare has set up.
      c.arrange(vm, *d);
    } else {
      d = std::make_unique<Provisioner>(*st_, "/nonexistent/cloud-hypervisor", firmware_,
                                        exec::HostRunner(), net_);
    }
    auto st = d->Boot(base::Context::Background(), vm, Spec(vm));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.want(vm));
    // A process that was started is killed before Boot returns.
    EXPECT_THAT(Serving(st_->SocketPath(vm)), ::testing::IsEmpty());
    // Pumps are started last in Boot, so none may appear for a VM whose boot failed.
    EXPECT_THAT(pumps_.Calls(), ::testing::Not(::testing::Contains("Ensure " + vm)));
  }
  net_.reserve_error.reset();
  net_.create_error.reset();
}

}  // namespace
}  // namespace tarno::agent::cloudhv
