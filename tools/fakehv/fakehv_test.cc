// tarno-fakehv as a program: its command line, its refusals, its API, its serial console
// and its ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/exec/exec.h"
#include "internal/base/file.h"
#include "tools/fakehv/fakehv_testutil.h"

namespace tarno::tools::fakehv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Each test gets its own temporary directory with firmware, disks, sockets, faults and events in
// it, and at most one running child at a time. Start launches the program, Ended waits for it, and
// Output and Events read back what all runs of the test have left so far.
class FakeHV : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarno-fakehv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The directory name becomes the VM id, so the faults and events files of this VM are named
    // after vm1.
    vm_dir_ = dir_ + "/vm1";
    std::filesystem::create_directories(vm_dir_);
    std::ofstream(dir_ + "/fw") << "fw";
    // Empty files will do for the disks, since booting only checks that they exist.
    std::ofstream(dir_ + "/disk") << "";
    std::ofstream(dir_ + "/seed") << "";
    ::setenv("FAKEHV_DIR", dir_.c_str(), 1);
    log_path_ = dir_ + "/out.log";
    // Opened for appending, so the output of several starts in one test collects in a single log.
    log_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  void TearDown() override {
    // A test that stopped early may leave its child running; it has to go before its directory
    // does.
    if (child_ && child_->Pid() > 0) (void)child_->Kill();
    ::close(log_);
    std::filesystem::remove_all(dir_);
  }

  std::string Api() const { return vm_dir_ + "/ch.sock"; }
  std::string Serial() const { return vm_dir_ + "/serial.sock"; }
  std::vector<std::string> Args() const {
    return {"--api-socket", Api(), "--kernel", dir_ + "/fw", "--cpus", "boot=1", "--memory",
            "size=256M", "--disk", "path=" + dir_ + "/disk,image_type=raw",
            "path=" + dir_ + "/seed,image_type=raw,readonly=on", "--net",
            "tap=vmt-1,mac=52:54:00:00:00:01", "--serial", "socket=" + Serial(), "--console",
            "off"};
  }
  // Starts the fake; with `ready`, waits until it serves.
  void Start(const std::vector<std::string>& args, bool ready = true) {
    // Events pile up over the starts of one test, so the wait is for a ready event beyond those
    // already there. On a third start before is 2, and the event with index 2 is the new one.
    int before = Events().Count("ready");
    auto c = agent::exec::Start(testutil::Program(), args, log_);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    child_.emplace(std::move(*c));
    if (ready) {
      ASSERT_TRUE(Events().WaitFor("ready", 10s, before).has_value()) << Output();
    }
  }
  // The exit status text: "" for 0, else "exit status N".
  std::string Ended() {
    auto st = child_->Wait();
    return st ? "" : st.error().Text();
  }
  std::string Output() const { return *base::ReadFile(log_path_); }
  testutil::Events Events() const { return {dir_, "vm1"}; }
  int Dial(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the last zero of the cleared address as
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  // Reads until `want` is among what arrived, or the stream ends.
  static std::string ReadUntil(int fd, const std::string& want) {
    std::string got;
    char buf[4096];
    // One read can bring more than was wanted, so the result may run on past it.
    while (got.find(want) == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Reads until `want` bytes have arrived or the stream ends.
  static std::string ReadN(int fd, size_t want) {
    std::string got;
    char buf[65536];
    while (got.size() < want) {
      // The read size is capped at what is still missing, so later bytes stay in the socket for
      // the next read.
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  std::string dir_, vm_dir_, log_path_;
  int log_ = -1;
  std::optional<agent::exec::Child> child_;
};

TEST_F(FakeHV, RefusesAnyOtherCommandLine) {
  // Builds the good command line with erase words taken out at index at and replace put in there.
  // Index 0 is --api-socket, 5 the cpus value, 7 the memory size, 9 the first disk, 16 the console
  // value, and 17 is the end.
  auto with = [&](int at, std::vector<std::string> replace, size_t erase = 0) {
    auto a = Args();
    a.erase(a.begin() + at, a.begin() + at + static_cast<long>(erase));
    a.insert(a.begin() + at, replace.begin(), replace.end());
    return a;
  };
  std::vector<std::vector<std::string>> cases = {
      {},
      with(0, {}, 2),                               // no --api-socket
      with(5, {"2"}, 1),                            // --cpus 2
      with(7, {"size=256"}, 1),                     // no M
      with(9, {"path=/x,image_type=qcow2"}, 1),     // another image type
      with(11, {"--disk"}, 0),                      // --disk twice
      with(13, {"tap=vmt-1,mac=52:54:00:00:00"}, 1),
      with(16, {"on"}, 1),                          // --console on
      with(17, {"--net", "tap=a,mac=56:00:00:00:00:01", "--net", "tap=b,mac=56:00:00:00:00:02"}),
      with(17, {"--kvm"}),
      with(0, {"stray"}),
  };
  for (const auto& args : cases) {
    Start(args, false);
    EXPECT_EQ(Ended(), "exit status 1") << testing::PrintToString(args);
  }
  EXPECT_THAT(Output(), HasSubstr("usage: tarno-fakehv"));
  // A refused command line must leave neither a start event nor a socket behind.
  EXPECT_EQ(Events().Count("start"), 0);
  EXPECT_FALSE(std::filesystem::exists(Api()));
}

// Each case breaks one thing, expects its exact reason, and then repairs it.
TEST_F(FakeHV, RefusesToBootWithoutItsFiles) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
  } cases[] = {
      {"firmware", [&] { std::filesystem::remove(dir_ + "/fw"); },
       "kernel " + dir_ + "/fw is not a readable file"},
      {"disk", [&] { std::filesystem::remove(dir_ + "/seed"); },
       "disk " + dir_ + "/seed does not exist"},
      {"stale socket", [&] { std::ofstream(Serial()) << ""; },
       "socket " + Serial() + " already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Start(Args(), false);
    EXPECT_EQ(Ended(), "exit status 1");
    // The colour code is part of the expected text: it must follow the reason directly, after one
    // space.
    EXPECT_THAT(Output(), HasSubstr("Error booting VM: " + c.reason + " \x1b[1;31m"));
    // Everything is put back, so that the next case fails for its own reason and not for this one.
    std::ofstream(dir_ + "/fw") << "fw";
    std::ofstream(dir_ + "/seed") << "";
    std::filesystem::remove(Serial());
  }
  // A failed boot still journals its exit, one for each of the three cases, but no ready.
  EXPECT_EQ(Events().Count("exit"), 3);
  EXPECT_EQ(Events().Count("ready"), 0);
}

// The path is judged before the method: a known path with the wrong method gives 405, an unknown
// path 404 even with PUT. Only the last request may end the program.
TEST_F(FakeHV, ServesItsApi) {
  Start(Args());
  EXPECT_EQ(testutil::Request(Api(), "GET", "/api/v1/vmm.ping"), 200);
  EXPECT_EQ(testutil::Request(Api(), "PUT", "/api/v1/vmm.ping"), 405);
  EXPECT_EQ(testutil::Request(Api(), "GET", "/api/v1/vm.power-button"), 405);
  EXPECT_EQ(testutil::Request(Api(), "PUT", "/api/v1/vm.info"), 404);
  EXPECT_EQ(testutil::Request(Api(), "PUT", "/api/v1/vm.power-button"), 204);
  EXPECT_EQ(Ended(), "");
  EXPECT_FALSE(std::filesystem::exists(Api()));
  EXPECT_FALSE(std::filesystem::exists(Serial()));
  // No waiting is needed, since the process has ended and its events are written; a zero timeout
  // still looks once.
  auto exit = Events().WaitFor("exit", 0s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->at("why"), "power button");
  // All five requests are journaled, the refused ones included.
  EXPECT_EQ(Events().Count("api"), 5);
  EXPECT_THAT(Output(), HasSubstr("\x1b[32m"));
}

// Follows one program through a series of console clients: greeting, refusal of a second client,
// echo, flood, drop, hang-up and power-off.
TEST_F(FakeHV, ServesOneConsoleClient) {
  Start(Args());
  int fd = Dial(Serial());
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "tarno-fakehv serial console of VM vm1\r\n");
  int second = Dial(Serial());
  char c;
  EXPECT_EQ(::read(second, &c, 1), 0) << "a second client is turned away";
  ::close(second);

  std::string line = "hello, guest\r";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The echo comes back byte for byte, with the carriage return not turned into a line feed.
  EXPECT_EQ(ReadUntil(fd, "\r"), line);

  std::string flood = "!flood 200000\n";
  ASSERT_EQ(::write(fd, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  // The command is echoed ahead of its output, so 14 bytes come on top of the 200000.
  std::string got = ReadN(fd, flood.size() + 200000);
  EXPECT_EQ(got.size(), flood.size() + 200000);

  ASSERT_EQ(::write(fd, "!drop\n", 6), 6);
  // Takes whatever part of the echo arrives before the connection is closed. ReadN also returns at
  // the end of the stream, so the next read must find just that end.
  ReadN(fd, 6);
  EXPECT_EQ(::read(fd, &c, 1), 0) << "dropped";
  ::close(fd);

  // A client that hangs up leaves the console to the next one, even when the hypervisor
  // sees the hang-up and the newcomer at the same time (it was stopped meanwhile).
  fd = Dial(Serial());
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "tarno-fakehv serial console of VM vm1\r\n");
  ASSERT_EQ(::kill(child_->Pid(), SIGSTOP), 0);
  ::close(fd);
  // Connecting works while the process is stopped, because the kernel queues the client on the
  // listening socket.
  fd = Dial(Serial());
  ASSERT_EQ(::kill(child_->Pid(), SIGCONT), 0);
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "tarno-fakehv serial console of VM vm1\r\n")
      << "the newcomer was turned away";
  ::close(fd);

  fd = Dial(Serial());
  ASSERT_EQ(::write(fd, "!poweroff\n", 10), 10);
  EXPECT_EQ(Ended(), "");
  ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(Serial()));
}

// The serial port keeps its rate: output never runs ahead of it by more than one burst
// (a 256th of a second), whatever the reader takes, and every byte comes, in order.
// Unpaced, the same flood is limited only by the reader.
TEST_F(FakeHV, PacesItsSerialOutput) {
  struct Case {
    long rate;
    size_t flood;
  };
  // A rate of 0 turns pacing off. At 2 MiB a second the 1 MiB flood takes about half a second,
  // long enough to measure.
  for (const Case& c : {Case{2L << 20, 1u << 20}, Case{0, 8u << 20}}) {
    SCOPED_TRACE(c.rate);
    std::ofstream(dir_ + "/vm1.faults.json") << fmt::format(R"({{"serial_rate": {}}})", c.rate);
    std::filesystem::remove(Api());
    std::filesystem::remove(Serial());
    Start(Args());
    int fd = Dial(Serial());
    // The greeting is read before the clock starts, so the bytes counted below are just the echo
    // and the flood.
    ReadUntil(fd, "\r\n");
    const std::string cmd = fmt::format("!flood {}\n", c.flood);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(fd, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
    const std::string got = ReadN(fd, cmd.size() + c.flood);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(got.size(), cmd.size() + c.flood);
    EXPECT_EQ(got.substr(0, cmd.size()), cmd);
    for (size_t k = 0; k < c.flood; k++) {
      // Lines of 64 bytes: offsets 0 to 42 run from '0' to 'Z', 43 to 62 start over from '0' up to
      // 'C', and 63 is the newline. A lost or swapped byte shows up as a mismatch at its offset.
      const char want = k % 64 == 63 ? '\n' : static_cast<char>('0' + k % 64 % 43);
      ASSERT_EQ(got[cmd.size() + k], want) << k;
    }
    if (c.rate > 0) {
      // Lower bound only: the credit starts full (one burst), the rest comes at the rate.
      const double burst = std::max(4096.0, static_cast<double>(c.rate) / 256);
      // For the 2 MiB rate the burst is 8192 bytes and 1048591 bytes arrive, so at least 1040399 /
      // 2097152, about 0.496 seconds, must have passed.
      EXPECT_GE(took, (static_cast<double>(got.size()) - burst) / static_cast<double>(c.rate));
    }
    ASSERT_EQ(::write(fd, "!poweroff\n", 10), 10);
    EXPECT_EQ(Ended(), "");
    ::close(fd);
  }
}

// Runs through the ways to end: SIGTERM, a console crash, a kill after SIGTERM was ignored, a
// timed crash, and a faults file that is refused. Faults are written before each Start they apply
// to.
TEST_F(FakeHV, EndsOnSignalsCrashesAndFaults) {
  Start(Args());
  ::kill(child_->Pid(), SIGTERM);
  EXPECT_EQ(Ended(), "");
  EXPECT_FALSE(std::filesystem::exists(Api()));

  Start(Args());
  int fd = Dial(Serial());
  ASSERT_EQ(::write(fd, "!crash\r", 7), 7);
  EXPECT_EQ(Ended(), "exit status 1");
  ::close(fd);
  EXPECT_TRUE(std::filesystem::exists(Api())) << "a crash leaves its sockets";
  // The next boot refuses to start while a socket path exists, so what the crash left has to be
  // removed by hand.
  std::filesystem::remove(Api());
  std::filesystem::remove(Serial());

  std::ofstream(dir_ + "/vm1.faults.json") << R"({"ignore_sigterm": true, "power_button": 500})";
  Start(Args());
  ::kill(child_->Pid(), SIGTERM);
  // Waiting for the event shows that the signal was taken and ignored, before the test relies on
  // the process still being alive.
  ASSERT_TRUE(Events().WaitFor([](const nlohmann::json& e) {
                        return e["event"] == "signal" && e["ignored"] == true;
                      }, 10s).has_value());
  EXPECT_EQ(testutil::Request(Api(), "PUT", "/api/v1/vm.power-button"), 500);
  // This text can only come from a process that neither SIGTERM nor the power button had ended.
  EXPECT_EQ(child_->Kill().error().Text(), "signal: killed");

  std::ofstream(dir_ + "/vm1.faults.json") << R"({"crash_after_ms": 1})";
  // A killed process cannot clean up, so its sockets are removed here.
  std::filesystem::remove(Api());
  std::filesystem::remove(Serial());
  Start(Args(), false);
  EXPECT_EQ(Ended(), "exit status 1");
  EXPECT_THAT(Output(), HasSubstr("Guest crashed: injected fault after 1 ms"));

  std::ofstream(dir_ + "/vm1.faults.json") << R"({"power_button": "sometimes"})";
  std::filesystem::remove(Api());
  std::filesystem::remove(Serial());
  // The value is neither a number nor a known word, so the program must refuse to start and ready
  // is not awaited.
  Start(Args(), false);
  EXPECT_EQ(Ended(), "exit status 1");
}

}  // namespace
}  // namespace tarno::tools::fakehv
