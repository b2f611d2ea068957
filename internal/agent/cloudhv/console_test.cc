// The serial console connection and the hypervisor's install path.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/cloudhv/cloudhv_testutil.h"
#include "internal/agent/cloudhv/console.h"

namespace tarno::agent::cloudhv {
namespace {

using namespace std::chrono_literals;
using testutil::DriverTest;

// Reads until `want` has arrived in full or the stream ends.
std::string ReadUntil(UnixConn& c, const std::string& want) {
  // A stream may split the text over several reads, so the search covers everything received so
  // far. The result can hold bytes beyond `want`, and after an error or the end of the stream it
  // holds whatever had arrived.
  std::string got;
  char buf[1024];
  while (got.find(want) == std::string::npos) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

TEST_F(DriverTest, ConsoleSourceDialsTheSerialSocket) {
  const std::string vm = NewVMID();
  auto d = NewDriver();
  ASSERT_GT(BootReady(*d, Spec(vm)), 0);
  ConsoleSource src([this](const std::string& id) { return st_->SerialSocketPath(id); });

  auto conn = src.Open(vm);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // Taking the greeting up to its line end first leaves the later read to look for the echoed
  // input.
  EXPECT_THAT(ReadUntil(**conn, "\r\n"), ::testing::HasSubstr("serial console of VM " + vm));
  ASSERT_TRUE((*conn)->Write("hello\n").has_value());
  EXPECT_THAT(ReadUntil(**conn, "hello\n"), ::testing::EndsWith("hello\n"));

  // Close from another thread ends a read that waits for the guest.
  std::jthread closer([&] {
    ASSERT_TRUE(EventsOf(vm).WaitFor("serial", 5s).has_value());
    (*conn)->Close();
  });
  char buf[16];
  auto n = (*conn)->Read(buf);
  ASSERT_TRUE(n.has_value());
  // The shutdown shows up as the end of the stream, a successful read of 0 bytes, not as an error.
  EXPECT_EQ(*n, 0u);
  // Joined first, so Close has surely returned when the write below is expected to fail.
  closer.join();
  EXPECT_FALSE((*conn)->Write("x").has_value());

  // No VM was booted under this id, so nothing has created its socket and connect gives ENOENT.
  const std::string none = NewVMID();
  auto missing = src.Open(none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "dial unix " + st_->SerialSocketPath(none) + ": No such file or directory");
}

TEST(BootstrapDest, PrefersTheGivenPathThenTheSearchPath) {
  char tmpl[] = "/tmp/tarno-bootstrap-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string exe = dir + "/bin/cloud-hypervisor";
  std::filesystem::create_directories(dir + "/bin");
  // A directory normally has execute permission, so only the regular-file test in LookPath turns
  // it down.
  std::filesystem::create_directories(dir + "/empty/cloud-hypervisor");  // not a file
  std::ofstream(exe) << "#!/bin/sh\n";
  ::chmod(exe.c_str(), 0755);
  // Created without execute permission, so the lookup passes over it although it is a regular
  // file.
  std::ofstream(dir + "/empty/tarno-not-executable") << "";

  const char* old = std::getenv("PATH");
  // Copied into a string, because the setenv calls below may invalidate the pointer from getenv.
  const std::string saved = old == nullptr ? "" : old;
  // In the second case the search passes the directory of the same name and goes on to the next
  // PATH entry. The last two names contain a slash and come back unchanged, although PATH holds a
  // matching program.
  struct Case {
    std::string path_env, bin, want;
  } cases[] = {
      {dir + "/empty", "cloud-hypervisor", "/usr/local/bin/cloud-hypervisor"},
      {dir + "/empty:" + dir + "/bin", "cloud-hypervisor", exe},
      {dir + "/empty", "tarno-not-executable", "/usr/local/bin/tarno-not-executable"},
      {dir + "/bin", "/opt/ch/cloud-hypervisor", "/opt/ch/cloud-hypervisor"},
      {dir + "/bin", "./cloud-hypervisor", "./cloud-hypervisor"},
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path_env.c_str(), 1);
    EXPECT_EQ(BootstrapDest(c.bin), c.want) << c.path_env << " " << c.bin;
  }
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarno::agent::cloudhv
