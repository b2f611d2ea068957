/*
 * Checks how raw host sources become the figures and texts the agent reports. A fixture points
 * Sources at files in a temporary directory; its tests fill them with Put and swap the two system
 * calls for lambdas before asking for a result. The tests outside the fixture, and one line of the
 * boot id test, use the real host instead.
 */
#include "internal/agent/hostinfo/hostinfo.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tarno::agent::hostinfo {
namespace {

namespace fs = std::filesystem;

// sysinfo and statfs stay unset here, so a test that asks for capacity or metrics assigns them
// first.
class HostInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tarno-hostinfo-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    src_.boot_id_path = Path("boot_id");
    src_.cpuinfo_path = Path("cpuinfo");
    src_.osrelease_path = Path("osrelease");
    src_.meminfo_path = Path("meminfo");
    src_.os_release_path = Path("os-release");
    src_.cpus = 16;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  // The stream closes at the end of the statement, so the text is in the file before the next
  // read; a second Put under one name replaces the first.
  void Put(const char* name, std::string_view text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  fs::path dir_;
  Sources src_;
};

// In os-release the later ID wins, outer white space goes, a line without "=" is skipped and only
// double quotes are stripped, so '12' keeps its single ones. Of two CPUs the first model name
// counts.
TEST_F(HostInfoTest, FactsFromTheFilesAndTheTool) {
  Put("os-release",
      "ID=ubuntu\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n  VERSION_ID='12'  \n"
      "NOEQUALS\nID=debian\n");
  Put("osrelease", " 6.1.0-18-amd64\n");
  Put("cpuinfo",
      "processor\t: 0\nmodel name\t: AMD EPYC \xff 7B13\nflags\t: x\n\nprocessor\t: 1\n"
      "model name\t: Other CPU\n");
  std::vector<std::string> ran;
  exec::Runner runner = [&](const base::Context& ctx, const std::string& name,
                            const std::vector<std::string>& args) {
    ran.push_back(name);
    EXPECT_TRUE(args.empty());
    auto dl = ctx.Deadline();
    // The background context has no deadline, so the one seen here must come from Facts.
    EXPECT_TRUE(dl && *dl - std::chrono::steady_clock::now() <= std::chrono::seconds(2));
    // The text counts despite the failed status: systemd-detect-virt prints "none" and exits
    // non-zero when it finds no virtualisation.
    return exec::Output{"none\n", base::Fail("exit status 1")};
  };
  pb::HostFacts f = Facts(base::Context::Background(), runner, src_);
  EXPECT_EQ(f.os_id(), "debian");
  EXPECT_EQ(f.os_pretty(), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(f.os_version(), "'12'");
  EXPECT_EQ(f.kernel(), "6.1.0-18-amd64");
  EXPECT_EQ(f.cpu_model(), "AMD EPYC \xef\xbf\xbd 7B13");  // invalid byte replaced
  EXPECT_EQ(f.virt(), "none");
  EXPECT_EQ(f.agent_version(), "");
  EXPECT_EQ(ran, std::vector<std::string>{"systemd-detect-virt"});

  // Nothing readable and no runner: all empty, no failure.
  fs::remove_all(dir_);
  f = Facts(base::Context::Background(), exec::Runner(), src_);
  // Empty fields take no bytes in the encoded message, so size 0 covers every field at once.
  EXPECT_EQ(f.ByteSizeLong(), 0u);
}

TEST_F(HostInfoTest, CapacityAndMetrics) {
  src_.sysinfo = [](SysInfo& si) {
    si.uptime = 3600;
    si.loads[0] = 65536;      // 1.0
    si.loads[1] = 32768;      // 0.5
    si.loads[2] = 98304;      // 1.5
    si.totalram = 64000;      // 64000 units of 1 MiB
    si.freeram = 100;
    si.bufferram = 28;
    si.mem_unit = 1 << 20;
    return true;
  };
  src_.statfs = [](const std::string& path, StatFS& fs) {
    EXPECT_EQ(path, "/state");
    fs.bsize = 4096;
    fs.blocks = 500ull << 18;  // 500 GiB
    fs.bfree = 200ull << 18;
    fs.bavail = 150ull << 18;
    return true;
  };
  pb::Capacity c = Capacity("/state", src_);
  EXPECT_EQ(c.vcpus(), 16);
  EXPECT_EQ(c.mem_mb(), 64000);
  EXPECT_EQ(c.disk_gb(), 500);

  Put("meminfo", "MemTotal: 1 kB\nMemAvailable:   12345 kB\n");
  pb::HostMetrics m = Metrics("/state", src_);
  EXPECT_EQ(m.uptime_s(), 3600);
  EXPECT_DOUBLE_EQ(m.load1(), 1.0);
  EXPECT_DOUBLE_EQ(m.load5(), 0.5);
  EXPECT_DOUBLE_EQ(m.load15(), 1.5);
  // 12345 kB / 1024 is about 12 MB; meminfo's figure is preferred to sysinfo's 100 + 28.
  EXPECT_EQ(m.mem_available_mb(), 12);
  EXPECT_EQ(m.mem_used_mb(), 64000 - 12);
  // Free comes from bavail, used from blocks - bfree (500 - 200), so the two need not add up to
  // the disk's size.
  EXPECT_EQ(m.disk_free_gb(), 150);
  EXPECT_EQ(m.disk_used_gb(), 300);

  // Without MemAvailable: free + buffers.
  Put("meminfo", "MemAvailable: lots\n");
  EXPECT_EQ(Metrics("/state", src_).mem_available_mb(), 128);

  // More available than total: no used figure.
  Put("meminfo", "MemAvailable: 99999999 kB\n");
  // 99999999 kB is about 97656 MB, above the total of 64000; an unsigned subtraction would wrap
  // around here.
  EXPECT_EQ(Metrics("/state", src_).mem_used_mb(), 0);

  // Failed calls leave their half at zero.
  src_.sysinfo = [](SysInfo&) { return false; };
  src_.statfs = [](const std::string&, StatFS&) { return false; };
  c = Capacity("/state", src_);
  EXPECT_EQ(c.mem_mb(), 0);
  EXPECT_EQ(c.disk_gb(), 0);
  // meminfo still holds a readable MemAvailable, yet no memory figure appears: without sysinfo it
  // is not reported either.
  EXPECT_EQ(Metrics("/state", src_).ByteSizeLong(), 0u);
}

TEST_F(HostInfoTest, BootID) {
  EXPECT_EQ(BootID(src_), "");
  Put("boot_id", "1b2c3d4e-0000-4000-8000-000000000000\n");
  EXPECT_EQ(BootID(src_), "1b2c3d4e-0000-4000-8000-000000000000");
  EXPECT_FALSE(BootID().empty());  // the real kernel's
}

TEST(HostInfo, RealHostFiguresAreThere) {
  pb::Capacity c = Capacity("/");
  EXPECT_GT(c.vcpus(), 0);
  EXPECT_GT(c.mem_mb(), 0);
  EXPECT_GT(c.disk_gb(), 0);
}

// The name "localhost" is judged by the address it resolves to, and the top-level name "invalid"
// is reserved, so it does not resolve.
TEST(HostInfo, UplinkAddrRefusesWhatIsNoUplink) {
  EXPECT_EQ(UplinkAddr("127.0.0.1:7443"), "");
  EXPECT_EQ(UplinkAddr("[::1]:7443"), "");
  EXPECT_EQ(UplinkAddr("localhost:7443"), "");
  EXPECT_EQ(UplinkAddr("no-such-host.invalid:7443"), "");
  EXPECT_EQ(UplinkAddr("no port"), "");
}

}  // namespace
}  // namespace tarno::agent::hostinfo
